/*
 * Adds an item to a scene and puts the selection back as it was. The selected items are noted by
 * address before the add, and a second pass over the scene then corrects each item whose state
 * differs. Both passes descend into groups through the same callback.
 */
#include "scene_items.hpp"

#include <set>

namespace ch {
namespace {

// The items are the scene's own while it runs: their addresses tell them apart.
using Items = std::set<const obs_sceneitem_t*>;

bool collectSelected(obs_scene_t*, obs_sceneitem_t* item, void* param) {
    if (obs_sceneitem_is_group(item))
        obs_sceneitem_group_enum_items(item, collectSelected, param);
    if (obs_sceneitem_selected(item))
        static_cast<Items*>(param)->insert(item);
    // True keeps the enumeration going; false would leave later items out of the snapshot.
    return true;
}

bool restoreSelected(obs_scene_t*, obs_sceneitem_t* item, void* param) {
    if (obs_sceneitem_is_group(item))
        obs_sceneitem_group_enum_items(item, restoreSelected, param);
    const bool wanted = static_cast<const Items*>(param)->count(item) > 0;
    if (obs_sceneitem_selected(item) != wanted)
        obs_sceneitem_select(item, wanted);
    return true;
}

} // namespace

obs_sceneitem_t* addKeepingSelection(obs_scene_t* scene, obs_source_t* source) {
    if (!scene || !source)
        return nullptr;
    Items selected;
    obs_scene_enum_items(scene, collectSelected, &selected);
    obs_sceneitem_t* item = obs_scene_add(scene, source);
    // The new item must not count as selected before, even at an address noted earlier; after a
    // failed add this erases nothing.
    selected.erase(item);
    obs_scene_enum_items(scene, restoreSelected, &selected);
    return item;
}

} // namespace ch

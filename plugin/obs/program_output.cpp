#include "program_output.hpp"

#include <cstring>

namespace ch {

OBSSourceAutoRelease programSource() {
    OBSSourceAutoRelease output = obs_get_output_source(0);
    if (!output || obs_source_get_type(output) != OBS_SOURCE_TYPE_TRANSITION)
        return output;
    // The active source comes with its own reference, so it outlives the release of the transition
    // on return.
    return OBSSourceAutoRelease(obs_transition_get_active_source(output));
}

bool transitionInProgress() {
    OBSSourceAutoRelease output = obs_get_output_source(0);
    if (!output || obs_source_get_type(output) != OBS_SOURCE_TYPE_TRANSITION)
        return false;
    // Libobs keeps the destination as source B until the transition ends.
    OBSSourceAutoRelease destination = obs_transition_get_source(output, OBS_TRANSITION_SOURCE_B);
    return destination != nullptr;
}

bool otherOutputChannelDraws() {
    for (uint32_t channel = 1; channel < MAX_CHANNELS; ++channel) {
        OBSSourceAutoRelease source = obs_get_output_source(channel);
        if (source && (obs_source_get_output_flags(source) & OBS_SOURCE_VIDEO) != 0 &&
            obs_source_get_width(source) > 0 && obs_source_get_height(source) > 0)
            return true;
    }
    return false;
}

bool isPrivateCopyOf(obs_source_t* program, obs_source_t* scene) {
    if (!program || !scene || program == scene || !obs_scene_from_source(program) ||
        !obs_obj_is_private(program))
        return false;
    const char* copyName = obs_source_get_name(program);
    const char* sceneName = obs_source_get_name(scene);
    return copyName && sceneName && std::strcmp(copyName, sceneName) == 0;
}

bool showsPublicSourcesOnly(obs_source_t* scene) {
    obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
    if (!asScene)
        return false;
    bool publicOnly = true;
    obs_scene_enum_items(
        asScene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* data) {
            obs_source_t* source = obs_sceneitem_get_source(item);
            if (!source || obs_obj_is_private(source)) {
                *static_cast<bool*>(data) = false;
                return false;
            }
            return true;
        },
        &publicOnly);
    return publicOnly;
}

} // namespace ch

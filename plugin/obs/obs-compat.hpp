// The few libobs / frontend calls of OBS 32 that OBS 29.0.2 lacks, built on
// top of the older API. Everything else in the plug-in calls the 32.x names
// and stays unaware of which OBS it was compiled against. Each group below is
// compiled only for an OBS without the native call (UUIDs came with 29.1,
// docks by id with 30.0, the *_info2 transforms with 30.1); with OBS 30.2 and
// 32.x the plug-in calls libobs and the frontend directly.
#pragma once

#include <obs-frontend-api.h>
#include <obs.h>
#include <obs.hpp>

#define CH_OBS_HAS_SOURCE_UUIDS (LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(29, 1, 0))
#define CH_OBS_HAS_DOCK_BY_ID (LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(30, 0, 0))
#define CH_OBS_HAS_TRANSFORM_INFO2 (LIBOBS_API_VER >= MAKE_SEMANTIC_VERSION(30, 1, 0))

#if !CH_OBS_HAS_SOURCE_UUIDS

#include <QUuid>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Source UUIDs. OBS 29 has none, so one is kept in the source's private
// settings under "ch-uuid" (saved with the scene collection, hence stable
// across restarts), together with the name the source had when it last held
// it alone ("ch-uuid-name"). A duplicated source copies both, under a new
// name (OBS names are unique): when two live sources carry one UUID, the one
// still called by the recorded name is the original and keeps it, and the
// other gets a fresh one, whichever of them is asked first and whether the
// copy was made in this run or saved and loaded again. Only when neither
// name proves anything (a scene collection from before the name was kept)
// does the first one asked keep it.
namespace ch_compat {

inline constexpr const char* kUuidKey = "ch-uuid";
inline constexpr const char* kUuidNameKey = "ch-uuid-name";

inline std::string storedString(const obs_source_t* source, const char* key) {
    OBSDataAutoRelease priv = obs_source_get_private_settings(const_cast<obs_source_t*>(source));
    if (!priv)
        return {};
    const char* value = obs_data_get_string(priv, key);
    return value ? value : "";
}

// The stored UUID as a pointer into the source's own private settings, which
// the source holds for as long as it lives (the key is only rewritten under
// the registry's lock).
inline const char* storedUuid(const obs_source_t* source) {
    OBSDataAutoRelease priv = obs_source_get_private_settings(const_cast<obs_source_t*>(source));
    if (!priv)
        return "";
    const char* uuid = obs_data_get_string(priv, kUuidKey);
    return uuid ? uuid : "";
}

// Records the source's current name with its UUID (and the UUID itself when
// one is given; rewriting it would free the text earlier callers hold).
inline void storeUuid(obs_source_t* source, const std::string* uuid) {
    OBSDataAutoRelease priv = obs_source_get_private_settings(source);
    if (!priv)
        return;
    const char* name = obs_source_get_name(source);
    if (uuid)
        obs_data_set_string(priv, kUuidKey, uuid->c_str());
    obs_data_set_string(priv, kUuidNameKey, name ? name : "");
}

// The source is still called by the name recorded with its UUID.
inline bool keepsRecordedName(const obs_source_t* source) {
    const char* name = obs_source_get_name(source);
    const std::string recorded = storedString(source, kUuidNameKey);
    return name && !recorded.empty() && recorded == name;
}

// New references to every live public source storing this UUID. A private
// source never holds one of theirs: studio mode's copy of a scene carries the
// scene's private settings, the stored UUID included, under the same name,
// and must never be taken for the scene (nor take its UUID away).
inline std::vector<obs_source_t*> sourcesStoring(const std::string& uuid) {
    struct Search {
        const std::string* uuid;
        std::vector<obs_source_t*> found;
    } search{&uuid, {}};
    obs_enum_all_sources(
        [](void* param, obs_source_t* source) {
            auto* s = static_cast<Search*>(param);
            if (!obs_obj_is_private(source) && *s->uuid == storedUuid(source))
                if (obs_source_t* strong = obs_source_get_ref(source)) // not one being destroyed
                    s->found.push_back(strong);
            return true;
        },
        &search);
    return search.found;
}

inline void releaseAll(const std::vector<obs_source_t*>& sources) {
    for (obs_source_t* source : sources)
        obs_source_release(source);
}

struct UuidRegistry {
    std::recursive_mutex mutex;
    // Who was asked first, for UUIDs that no recorded name decides.
    std::map<std::string, const obs_source_t*> firstAsked;
};

inline UuidRegistry& uuidRegistry() {
    static UuidRegistry registry;
    return registry;
}

// Whether source keeps the UUID it stores, given every live source storing it.
inline bool keepsUuid(const obs_source_t* source, const std::string& uuid,
                      const std::vector<obs_source_t*>& holders) {
    if (obs_obj_is_private(const_cast<obs_source_t*>(source)))
        return holders.empty();
    if (holders.size() <= 1)
        return true;
    if (keepsRecordedName(source))
        return true;
    for (obs_source_t* other : holders)
        if (other != source && keepsRecordedName(other))
            return false;
    auto& first = uuidRegistry().firstAsked;
    auto it = first.find(uuid);
    if (it == first.end() || it->second == source)
        return true;
    for (obs_source_t* other : holders)
        if (other == it->second)
            return false;
    return true; // the first one asked is gone
}

} // namespace ch_compat

static inline const char* obs_source_get_uuid(const obs_source_t* source) {
    if (!source)
        return nullptr;
    auto& registry = ch_compat::uuidRegistry();
    auto* self = const_cast<obs_source_t*>(source);
    // Libobs's source list is read before the registry's lock is taken: a
    // caller inside obs_enum_sources holds libobs's lock while it asks, so
    // taking them the other way round could deadlock.
    std::string uuid = ch_compat::storedUuid(source);
    const std::vector<obs_source_t*> holders =
        uuid.empty() ? std::vector<obs_source_t*>{} : ch_compat::sourcesStoring(uuid);
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (uuid != ch_compat::storedUuid(source)) {
        // Given a new one by another thread meanwhile.
        ch_compat::releaseAll(holders);
        registry.firstAsked.emplace(ch_compat::storedUuid(source), source);
        return ch_compat::storedUuid(source);
    }
    if (uuid.empty()) {
        uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        ch_compat::storeUuid(self, &uuid);
    } else {
        const bool keeps = ch_compat::keepsUuid(source, uuid, holders);
        const bool alone = holders.size() <= 1;
        ch_compat::releaseAll(holders);
        if (!keeps) {
            uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            ch_compat::storeUuid(self, &uuid);
        } else if (alone && !ch_compat::keepsRecordedName(source)) {
            ch_compat::storeUuid(self, nullptr); // renamed, or recorded before names were kept
        }
    }
    registry.firstAsked.emplace(uuid, source);
    return ch_compat::storedUuid(source);
}

// New reference, or null. Scenes are found too (obs_enum_all_sources). Of two
// sources storing the UUID, the one that keeps it is returned.
static inline obs_source_t* obs_get_source_by_uuid(const char* uuid) {
    if (!uuid || !*uuid)
        return nullptr;
    const std::string wanted = uuid;
    const std::vector<obs_source_t*> holders = ch_compat::sourcesStoring(wanted);
    obs_source_t* found = nullptr;
    for (obs_source_t* source : holders) {
        // A removed source may live on while someone holds it; the one that
        // took its place (an undone removal) is the source of that UUID.
        if (!found && wanted == obs_source_get_uuid(source) && !obs_source_removed(source))
            found = obs_source_get_ref(source);
    }
    ch_compat::releaseAll(holders);
    return found;
}

#endif // !CH_OBS_HAS_SOURCE_UUIDS

#include <cstring>

namespace ch_compat {

// A source by UUID, for text from outside (integration-config.json, the
// ownership document, the setup dialog's choices): null unless it has the
// 36 characters of a UUID. OBS 30's obs_get_source_by_uuid hashes exactly
// 36 characters without looking: a null pointer crashes it and a shorter
// text is read past its end.
inline obs_source_t* sourceByUuid(const char* uuid) {
    if (!uuid || std::strlen(uuid) != 36)
        return nullptr;
    obs_source_t* found = obs_get_source_by_uuid(uuid);
    // Removed by the operator: gone, even while something still holds it.
    if (found && obs_source_removed(found)) {
        obs_source_release(found);
        return nullptr;
    }
    return found;
}

} // namespace ch_compat

#if !CH_OBS_HAS_TRANSFORM_INFO2
// ---------------------------------------------------------------------------
// Scene-item transforms: OBS 32 only has the *_info2 pair (which adds
// crop_to_bounds, absent from OBS 29's struct).
static inline void obs_sceneitem_get_info2(const obs_sceneitem_t* item, struct obs_transform_info* info) {
    obs_sceneitem_get_info(item, info);
}

static inline void obs_sceneitem_set_info2(obs_sceneitem_t* item, const struct obs_transform_info* info) {
    obs_sceneitem_set_info(item, info);
}

#endif // !CH_OBS_HAS_TRANSFORM_INFO2

#if !CH_OBS_HAS_DOCK_BY_ID

#include <QDockWidget>
#include <QMainWindow>
#include <QWidget>

// ---------------------------------------------------------------------------
// Docks: OBS 29 only adds a Docks-menu entry for a dock widget the caller has
// placed itself.
static inline bool obs_frontend_add_dock_by_id(const char* id, const char* title, void* widget) {
    auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
    if (!main || !widget)
        return false;
    auto* dock = new QDockWidget(QString::fromUtf8(title), main);
    dock->setObjectName(QString::fromUtf8(id));
    dock->setWidget(static_cast<QWidget*>(widget));
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                      QDockWidget::DockWidgetFloatable);
    main->addDockWidget(Qt::RightDockWidgetArea, dock);
    obs_frontend_add_dock(dock);
    return true;
}

#endif // !CH_OBS_HAS_DOCK_BY_ID

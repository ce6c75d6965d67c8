// The few libobs / frontend calls of OBS 32 that OBS 29.0.2 lacks, built on
// top of the older API. Everything else in the plug-in calls the 32.x names
// and stays unaware of which OBS it was compiled against.
#pragma once

#include <obs.h>
#include <obs-frontend-api.h>

#if LIBOBS_API_MAJOR_VER < 30

#include <QDockWidget>
#include <QMainWindow>
#include <QUuid>
#include <QWidget>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

// ---------------------------------------------------------------------------
// Source UUIDs. OBS 29 has none, so one is kept in the source's private
// settings under "ch-uuid" (saved with the scene collection, hence stable
// across restarts). A source duplicated while OBS runs copies its private
// settings; the registry below notices that two live sources carry the same
// UUID and gives the newer one a fresh value.
namespace ch_compat {

inline const char* storedUuid(const obs_source_t* source) {
    obs_data_t* priv = obs_source_get_private_settings(const_cast<obs_source_t*>(source));
    if (!priv)
        return "";
    // The source keeps its own reference to its private settings, so the
    // string stays valid for as long as the source lives and the key is not
    // rewritten.
    const char* uuid = obs_data_get_string(priv, "ch-uuid");
    obs_data_release(priv);
    return uuid ? uuid : "";
}

inline bool isLiveSource(const obs_source_t* candidate) {
    struct Search {
        const obs_source_t* wanted;
        bool found;
    } search{candidate, false};
    obs_enum_all_sources(
        [](void* param, obs_source_t* source) {
            auto* s = static_cast<Search*>(param);
            if (source == s->wanted) {
                s->found = true;
                return false;
            }
            return true;
        },
        &search);
    return search.found;
}

struct UuidRegistry {
    std::mutex mutex;
    std::map<std::string, const obs_source_t*> owners;
};

inline UuidRegistry& uuidRegistry() {
    static UuidRegistry registry;
    return registry;
}

} // namespace ch_compat

static inline const char* obs_source_get_uuid(const obs_source_t* source) {
    if (!source)
        return nullptr;
    auto& registry = ch_compat::uuidRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);

    std::string uuid = ch_compat::storedUuid(source);
    if (!uuid.empty()) {
        auto it = registry.owners.find(uuid);
        if (it == registry.owners.end() || it->second == source) {
            registry.owners[uuid] = source;
            return ch_compat::storedUuid(source);
        }
        if (!ch_compat::isLiveSource(it->second) || ch_compat::storedUuid(it->second) != uuid) {
            it->second = source; // the previous holder is gone: this one takes over
            return ch_compat::storedUuid(source);
        }
        // Another live source holds this UUID: this one is a copy.
    }
    const std::string fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    obs_data_t* priv = obs_source_get_private_settings(const_cast<obs_source_t*>(source));
    if (!priv)
        return nullptr;
    obs_data_set_string(priv, "ch-uuid", fresh.c_str());
    obs_data_release(priv);
    registry.owners[fresh] = source;
    return ch_compat::storedUuid(source);
}

// New reference, or null. Scenes are found too (obs_enum_all_sources).
static inline obs_source_t* obs_get_source_by_uuid(const char* uuid) {
    if (!uuid || !*uuid)
        return nullptr;
    struct Search {
        const char* uuid;
        obs_source_t* found;
    } search{uuid, nullptr};
    obs_enum_all_sources(
        [](void* param, obs_source_t* source) {
            auto* s = static_cast<Search*>(param);
            if (strcmp(ch_compat::storedUuid(source), s->uuid) == 0) {
                s->found = obs_source_get_ref(source);
                return s->found == nullptr; // keep looking past a source being destroyed
            }
            return true;
        },
        &search);
    return search.found;
}

// ---------------------------------------------------------------------------
// Scene-item transforms: OBS 32 only has the *_info2 pair (which adds
// crop_to_bounds, absent from OBS 29's struct).
static inline void obs_sceneitem_get_info2(const obs_sceneitem_t* item, struct obs_transform_info* info) {
    obs_sceneitem_get_info(item, info);
}

static inline void obs_sceneitem_set_info2(obs_sceneitem_t* item, const struct obs_transform_info* info) {
    obs_sceneitem_set_info(item, info);
}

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

#endif // LIBOBS_API_MAJOR_VER < 30

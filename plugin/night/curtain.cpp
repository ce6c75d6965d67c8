#include "curtain.hpp"

#include "obs-compat.hpp"
#include "sources/source_bindings.hpp"

#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <cmath>

namespace ch {
namespace {

constexpr const char* kCurtainFileKey = "ch-curtain-file";

QString privateString(obs_source_t* source, const char* key) {
    OBSDataAutoRelease settings = obs_source_get_private_settings(source);
    return settings ? QString::fromUtf8(obs_data_get_string(settings, key)) : QString();
}

bool near(double value, double target, double tolerance) {
    return std::fabs(value - target) <= tolerance;
}

// The curtain item covers the canvas exactly: stretched to bounds of the
// canvas size at (0, 0), top-left aligned, unrotated and uncropped.
bool coversProgramOutput() {
    OBSSourceAutoRelease scene = broadcastScene();
    OBSSourceAutoRelease program = obs_frontend_get_current_scene();
    if (!scene || scene.Get() != program.Get())
        return false;
    obs_scene_t* asScene = obs_scene_from_source(scene);
    obs_sceneitem_t* item = asScene ? obs_scene_find_source(asScene, kNightCoverName) : nullptr;
    obs_video_info video{};
    if (!item || !obs_get_video_info(&video))
        return false;
    obs_transform_info info{};
    obs_sceneitem_get_info2(item, &info);
    if (info.bounds_type != OBS_BOUNDS_STRETCH || info.alignment != (OBS_ALIGN_TOP | OBS_ALIGN_LEFT) ||
        !(std::fabs(info.rot) < 0.001f) || !near(info.pos.x, 0, 0.01) || !near(info.pos.y, 0, 0.01) ||
        !near(info.bounds.x, video.base_width, 0.01) || !near(info.bounds.y, video.base_height, 0.01))
        return false;
    obs_sceneitem_crop crop{};
    obs_sceneitem_get_crop(item, &crop);
    return crop.left == 0 && crop.top == 0 && crop.right == 0 && crop.bottom == 0;
}

obs_sceneitem_t* curtainItem(obs_source_t* sceneSource) {
    obs_scene_t* scene = obs_scene_from_source(sceneSource);
    return scene ? obs_scene_find_source(scene, kNightCoverName) : nullptr;
}

} // namespace

bool drawNightCurtain(const QString& path) {
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter painter(&image);
    QRadialGradient gradient(QPointF(640, 330), 700);
    gradient.setColorAt(0, QColor(0x26, 0x30, 0x42));
    gradient.setColorAt(1, QColor(0x09, 0x0d, 0x16));
    painter.fillRect(image.rect(), gradient);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd8, 0xe2, 0xeb));
    painter.drawEllipse(QRectF(610, 242, 74, 74));
    painter.setBrush(QColor(0x26, 0x30, 0x42)); // the dark disc leaves a crescent
    painter.drawEllipse(QRectF(594, 231, 74, 74));
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(38);
    painter.setFont(font);
    painter.setPen(QColor(0xf6, 0xf7, 0xfb));
    painter.drawText(QRectF(0, 345, 1280, 70), Qt::AlignCenter, QStringLiteral("Ночь"));
    painter.end();
    return image.save(path);
}

bool prepareNightCurtain(const QString& directory, obs_scene_t* scene) {
    const QString path = directory + QStringLiteral("/night-curtain.png");
    if (!QFileInfo::exists(path) && !drawNightCurtain(path))
        return false;
    const QByteArray pathUtf8 = path.toUtf8();

    OBSSourceAutoRelease source = obs_get_source_by_name(kNightCoverName);
    if (source) {
        if (ownerMarker(source) != QLatin1String(kNightMarker))
            return false;
    } else {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "file", pathUtf8.constData());
        source = obs_source_create("image_source", kNightCoverName, settings, nullptr);
        if (!source)
            return false;
        setOwnerMarker(source, kNightMarker);
    }

    obs_sceneitem_t* item = scene ? obs_scene_find_source(scene, kNightCoverName) : nullptr;
    if (!item && scene) {
        item = obs_scene_add(scene, source);
        if (item)
            obs_sceneitem_set_visible(item, false);
    }
    OBSDataAutoRelease priv = obs_source_get_private_settings(source);
    obs_data_set_string(priv, kCurtainFileKey, pathUtf8.constData());
    return item != nullptr;
}

bool nightCurtainOwned() {
    OBSSourceAutoRelease source = obs_get_source_by_name(kNightCoverName);
    return source && ownerMarker(source) == QLatin1String(kNightMarker);
}

bool nightCurtainReady() {
    OBSSourceAutoRelease source = obs_get_source_by_name(kNightCoverName);
    if (!source || ownerMarker(source) != QLatin1String(kNightMarker))
        return false;
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    if (QString::fromUtf8(obs_data_get_string(settings, "file")) != privateString(source, kCurtainFileKey))
        return false;
    if (clubBindings() && !coversProgramOutput())
        return false;
    return obs_source_filter_count(source) == 0 && obs_source_enabled(source) &&
           obs_source_get_width(source) == 1280 && obs_source_get_height(source) == 720;
}

bool nightCurtainVisible() {
    OBSSourceAutoRelease scene = broadcastScene();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    return item && obs_sceneitem_visible(item);
}

bool setNightCurtainVisible(bool visible) {
    OBSSourceAutoRelease scene = broadcastScene();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    if (!item)
        return false;
    if (visible)
        obs_sceneitem_set_order(item, OBS_ORDER_MOVE_TOP);
    obs_sceneitem_set_visible(item, visible);
    return obs_sceneitem_visible(item) == visible;
}

} // namespace ch

#include "curtain.hpp"

#include "obs/obs-compat.hpp"
#include "obs/program_output.hpp"
#include "sources/source_bindings.hpp"

#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include <obs.hpp>

#include <cmath>

namespace ch {
namespace {

QString privateString(obs_source_t* source, const char* key) {
    OBSDataAutoRelease settings = obs_source_get_private_settings(source);
    return settings ? QString::fromUtf8(obs_data_get_string(settings, key)) : QString();
}

bool near(double value, double target, double tolerance) {
    return std::fabs(value - target) <= tolerance;
}

// The item is borrowed from the scene: callers keep their scene reference for as long as they use
// it.
obs_sceneitem_t* curtainItem(obs_source_t* sceneSource) {
    obs_scene_t* scene = obs_scene_from_source(sceneSource);
    return scene ? obs_scene_find_source(scene, kNightCoverName) : nullptr;
}

// The scene whose items go on air: the one on program, or the broadcast
// scene itself while neither it nor its copy is there.
OBSSourceAutoRelease sceneAsOnAir() {
    OBSSourceAutoRelease onAir = nightSceneOnProgram();
    return onAir ? std::move(onAir) : broadcastScene();
}

// The broadcast scene (or its copy) is what OBS sends out, and the curtain
// item covers the canvas exactly: stretched to bounds of the canvas size at
// (0, 0), top-left aligned, unrotated and uncropped. The frontend's current
// scene is not enough: in studio mode OBS sends a private copy of it.
bool coversProgramOutput() {
    OBSSourceAutoRelease onAir = nightSceneOnProgram();
    obs_sceneitem_t* item = onAir ? curtainItem(onAir) : nullptr;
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

// The item draws the curtain as it is: normal blending by the default
// method, and shown and hidden at once (a show transition fades the cameras
// out over seconds; additive blending lets them through).
bool drawnPlainly(obs_sceneitem_t* item) {
    return obs_sceneitem_get_blending_mode(item) == OBS_BLEND_NORMAL &&
           obs_sceneitem_get_blending_method(item) == OBS_BLEND_METHOD_DEFAULT &&
           !obs_sceneitem_get_transition(item, true) && !obs_sceneitem_get_transition(item, false);
}

} // namespace

OBSSourceAutoRelease nightProgramCopy() {
    OBSSourceAutoRelease scene = broadcastScene();
    OBSSourceAutoRelease program = programSource();
    if (!isPrivateCopyOf(program, scene) || !showsPublicSourcesOnly(program))
        return nullptr;
    OBSSourceAutoRelease curtain = obs_get_source_by_name(kNightCoverName);
    obs_sceneitem_t* item = curtainItem(program);
    OBSSourceAutoRelease filter = obs_source_get_filter_by_name(program, kNightGrayscaleName);
    if (!curtain || !item || obs_sceneitem_get_source(item) != curtain.Get() || !filter)
        return nullptr;
    return program;
}

OBSSourceAutoRelease nightSceneOnProgram() {
    OBSSourceAutoRelease scene = broadcastScene();
    OBSSourceAutoRelease program = programSource();
    if (scene && scene.Get() == program.Get())
        return scene;
    return nightProgramCopy();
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
    OBSSourceAutoRelease scene = broadcastScene();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    if (!item || !drawnPlainly(item))
        return false;
    OBSSourceAutoRelease copy = nightProgramCopy();
    if (obs_sceneitem_t* copied = copy ? curtainItem(copy) : nullptr; copied && !drawnPlainly(copied))
        return false;
    return obs_source_filter_count(source) == 0 && obs_source_enabled(source) &&
           obs_source_get_width(source) == 1280 && obs_source_get_height(source) == 720;
}

bool nightCurtainVisible() {
    OBSSourceAutoRelease scene = broadcastScene();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    // Only the item's own flag: something above it may still cover it.
    return item && obs_sceneitem_visible(item);
}

bool nightCurtainOnTop() {
    OBSSourceAutoRelease scene = sceneAsOnAir();
    obs_scene_t* asScene = scene ? obs_scene_from_source(scene) : nullptr;
    obs_sceneitem_t* curtain = asScene ? obs_scene_find_source(asScene, kNightCoverName) : nullptr;
    if (!curtain)
        return false;
    // Items are listed from the bottom up: any visible one after the
    // curtain that draws a picture is drawn over it (an audio input's item
    // draws nothing).
    struct Search {
        obs_sceneitem_t* curtain;
        bool passed = false;
        bool covered = false;
    } search{curtain};
    obs_scene_enum_items(
        asScene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* data) {
            auto* found = static_cast<Search*>(data);
            obs_source_t* source = obs_sceneitem_get_source(item);
            if (found->passed && obs_sceneitem_visible(item) && obs_source_get_width(source) > 0 &&
                obs_source_get_height(source) > 0) {
                found->covered = true;
                return false;
            }
            found->passed = found->passed || item == found->curtain;
            return true;
        },
        &search);
    return !search.covered;
}

SmallPicture nightCurtainPicture(int width, int height) {
    OBSSourceAutoRelease source = obs_get_source_by_name(kNightCoverName);
    if (!source || ownerMarker(source) != QLatin1String(kNightMarker))
        return {};
    const QImage file(privateString(source, kCurtainFileKey));
    OBSSourceAutoRelease scene = sceneAsOnAir();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    obs_video_info video{};
    if (file.isNull() || !item || !obs_get_video_info(&video))
        return {};
    // The canvas as the item draws the picture on it: stretched to its
    // bounds, or at its own size and scale from its position (what lies
    // outside the canvas is not on air).
    obs_transform_info info{};
    obs_sceneitem_get_info2(item, &info);
    QImage canvas(static_cast<int>(video.base_width), static_cast<int>(video.base_height),
                  QImage::Format_RGB888);
    canvas.fill(Qt::black);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QSizeF size = info.bounds_type == OBS_BOUNDS_STRETCH
                                ? QSizeF(info.bounds.x, info.bounds.y)
                                : QSizeF(file.width() * info.scale.x, file.height() * info.scale.y);
        painter.drawImage(QRectF(QPointF(info.pos.x, info.pos.y), size), file);
    }
    const QImage image = canvas.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGB888);
    if (image.isNull())
        return {};
    SmallPicture picture{width, height, {}};
    picture.rgb.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const uchar* row = image.constScanLine(y);
        picture.rgb.insert(picture.rgb.end(), row, row + width * 3);
    }
    return picture;
}

SmallPicture CurtainPictures::picture(int width, int height) {
    OBSSourceAutoRelease source = obs_get_source_by_name(kNightCoverName);
    OBSSourceAutoRelease scene = sceneAsOnAir();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    obs_video_info video{};
    if (!source || ownerMarker(source) != QLatin1String(kNightMarker) || !item ||
        !obs_get_video_info(&video)) {
        placement.clear();
        return {};
    }
    const QFileInfo file(privateString(source, kCurtainFileKey));
    obs_transform_info info{};
    obs_sceneitem_get_info2(item, &info);
    const QString now = QStringLiteral("%1|%2|%3|%4x%5|%6,%7|%8,%9|%10|%11,%12|%13x%14")
                            .arg(file.absoluteFilePath())
                            .arg(file.size())
                            .arg(file.lastModified().toMSecsSinceEpoch())
                            .arg(width)
                            .arg(height)
                            .arg(static_cast<double>(info.pos.x))
                            .arg(static_cast<double>(info.pos.y))
                            .arg(static_cast<double>(info.scale.x))
                            .arg(static_cast<double>(info.scale.y))
                            .arg(static_cast<int>(info.bounds_type))
                            .arg(static_cast<double>(info.bounds.x))
                            .arg(static_cast<double>(info.bounds.y))
                            .arg(video.base_width)
                            .arg(video.base_height);
    if (now != placement || !kept.valid()) {
        kept = nightCurtainPicture(width, height);
        placement = kept.valid() ? now : QString();
    }
    return kept;
}

bool setNightCurtainVisible(bool visible) {
    OBSSourceAutoRelease scene = broadcastScene();
    OBSSourceAutoRelease copy = nightProgramCopy();
    obs_sceneitem_t* item = scene ? curtainItem(scene) : nullptr;
    if (!item)
        return false;
    bool done = true;
    for (obs_sceneitem_t* each : {item, copy ? curtainItem(copy) : nullptr}) {
        if (!each)
            continue;
        if (visible)
            obs_sceneitem_set_order(each, OBS_ORDER_MOVE_TOP);
        obs_sceneitem_set_visible(each, visible);
        done = done && obs_sceneitem_visible(each) == visible;
    }
    return done;
}

} // namespace ch

/*
 * Draws the curtain picture if its file is missing, then finds or creates the image source that
 * shows it and gives that source a hidden item in the scene. The picture comes first so that a
 * failed save ends the work before OBS is touched.
 */
#include "curtain_source.hpp"

#include "obs/scene_items.hpp"
#include "source_bindings.hpp"

#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <obs.hpp>

namespace ch {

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
    // Ends painting before the save, so the file holds the finished pixels and the painter no
    // longer uses the image.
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
    // Visibility is set just when the item is added; an existing item keeps the state it has.
    if (!item && scene) {
        item = addKeepingSelection(scene, source);
        if (item)
            obs_sceneitem_set_visible(item, false);
    }
    // Refreshed on each run that gets this far, also for an adopted source, whose own file setting
    // stays as it was.
    OBSDataAutoRelease priv = obs_source_get_private_settings(source);
    obs_data_set_string(priv, kCurtainFileKey, pathUtf8.constData());
    // With a null scene the source is still created and marked, yet the result is false.
    return item != nullptr;
}

} // namespace ch

/*
 * Lets the operator pick a scene, a music source and other audio inputs from those OBS has loaded,
 * and stores the pick by UUID in the integration config. The dialog fills itself from the listing
 * function and hands the chosen object to the save function, which checks the sources before it
 * writes. Neither function caches anything: the config file is the state they share, read afresh
 * on each call. The save answers a result code, and a separate function turns that code into the
 * operator's text.
 */
#include "source_setup.hpp"

#include "obs/obs-compat.hpp"
#include "sources/source_bindings.hpp"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QMessageBox>
#include <QSaveFile>

#include <obs-frontend-api.h>
#include <obs.hpp>

namespace ch {
namespace {

QString configPath() {
    return broadcastRoot() + QStringLiteral("/integration-config.json");
}

// The UUID identifies the source; the name is only what the dialog shows, and saved bindings do
// not contain it.
QJsonObject entry(obs_source_t* source) {
    return {{QStringLiteral("name"), QString::fromUtf8(obs_source_get_name(source))},
            {QStringLiteral("uuid"), sourceUuid(source)}};
}

bool isScene(obs_source_t* source) {
    return source && obs_source_get_type(source) == OBS_SOURCE_TYPE_SCENE;
}

// A missing key reads as undefined rather than a string, so it gives null without a lookup. The
// returned holder owns the reference and releases it at the end of the caller's full expression,
// after the check that uses it.
OBSSourceAutoRelease byUuid(const QJsonValue& uuid) {
    return uuid.isString() ? sourceByUuid(uuid.toString()) : nullptr;
}

} // namespace

QString sourceSetupMessage(int result) {
    switch (result) {
    case kSetupSaved:
        return QStringLiteral(
            "Сохранено. Закройте и снова откройте OBS. Затем свяжите настоящую игру на сайте и "
            "включите AUTO.");
    case kSetupInvalid:
        return QStringLiteral("Выберите сцену, музыку и хотя бы один другой звуковой источник.");
    case kSetupBindingFixed:
        return QStringLiteral(
            "Источники не изменены: журнал владения хранит прежние. Чтобы выбрать другие, согласитесь "
            "отложить журнал.");
    // Covers kSetupIoFailed and any number outside the enum.
    default:
        return QStringLiteral("Не удалось сохранить настройку.");
    }
}

QJsonObject availableSourceSetup() {
    QJsonArray scenes;
    obs_frontend_source_list list = {};
    // The list holds a reference to each scene until it is freed below. The entries copy name and
    // UUID into Qt strings, so they outlive it.
    obs_frontend_get_scenes(&list);
    for (size_t i = 0; i < list.sources.num; ++i)
        scenes.append(entry(list.sources.array[i]));
    obs_frontend_source_list_free(&list);

    QJsonArray inputs;
    // OBS takes a plain function pointer here, so the lambda captures nothing and receives the
    // array through param. Returning true keeps the enumeration going; false would end it at the
    // first source.
    obs_enum_sources(
        [](void* param, obs_source_t* source) {
            if (isAudioInput(source))
                static_cast<QJsonArray*>(param)->append(entry(source));
            return true;
        },
        &inputs);

    QJsonObject listing{{QStringLiteral("scenes"), scenes}, {QStringLiteral("inputs"), inputs}};
    QFile file(configPath());
    // An unreadable file gives "current" as null, while a readable one without bindings leaves the
    // key out. The dialog reads both as an empty object and preselects nothing.
    if (!file.open(QIODevice::ReadOnly)) {
        listing.insert(QStringLiteral("current"), QJsonValue::Null);
        return listing;
    }
    const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    if (config.contains(QStringLiteral("bindings")))
        listing.insert(QStringLiteral("current"), config.value(QStringLiteral("bindings")));
    return listing;
}

// Checks run from the cheapest to undo to the final write: sources first, then the existing
// config, then the ownership rule, so any refusal leaves the file as it was. Bindings equal to the
// stored ones are accepted even while the ownership document exists.
int saveSourceSetup(const QJsonObject& bindings) {
    bool valid = isScene(byUuid(bindings.value(QStringLiteral("sceneUUID"))));
    const QJsonValue audio = bindings.value(QStringLiteral("audioUUIDs"));
    if (!audio.isArray() || audio.toArray().isEmpty())
        return kSetupInvalid;
    // After the first failure the && skips the remaining lookups, and the one result is tested
    // after the music source.
    for (const QJsonValue& uuid : audio.toArray())
        valid = valid && isAudioInput(byUuid(uuid));
    valid = valid && isAudioInput(byUuid(bindings.value(QStringLiteral("musicUUID"))));
    if (!valid)
        return kSetupInvalid;

    QFile file(configPath());
    if (!file.open(QIODevice::ReadOnly))
        return kSetupIoFailed;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // Malformed JSON also parses to an empty object. Stopping here keeps a damaged config from
    // being replaced by one that holds nothing but bindings.
    if (config.isEmpty())
        return kSetupIoFailed;
    // Once the ownership document exists the binding is fixed.
    if (QFile::exists(broadcastRoot() + QStringLiteral("/native-ownership.json")) &&
        config.value(QStringLiteral("bindings")).toObject() != bindings)
        return kSetupBindingFixed;

    // Only this key is replaced; the backend address and other settings read above are written
    // back with it.
    config.insert(QStringLiteral("bindings"), bindings);
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Indented);
    // QSaveFile writes to a temporary file and puts it in place on commit. A failed open or short
    // write never reaches commit, so the previous config survives whole.
    QSaveFile out(configPath());
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        return kSetupIoFailed;
    return kSetupSaved;
}

void configureClubSources(QWidget* parent, const std::function<void()>& onSaved,
                          const std::function<bool()>& setAside) {
    QDialog dialog(parent);
    dialog.setModal(true);
    dialog.setWindowTitle(QStringLiteral("Настройка Corvidhall Broadcast"));
    auto* form = new QFormLayout(&dialog);

    const QJsonObject listing = availableSourceSetup();
    const QJsonObject current = listing.value(QStringLiteral("current")).toObject();
    const QJsonArray checkedIds = current.value(QStringLiteral("audioUUIDs")).toArray();

    // Selects by UUID, so two sources with the same name stay distinct. Without a match the box
    // stays on its first entry, because QComboBox makes the first item added current.
    const auto fill = [](QComboBox* box, const QJsonArray& entries, const QJsonValue& selected) {
        for (const QJsonValue& value : entries) {
            const QJsonObject item = value.toObject();
            box->addItem(item.value(QStringLiteral("name")).toString(),
                         item.value(QStringLiteral("uuid")).toString());
            if (item.value(QStringLiteral("uuid")) == selected)
                box->setCurrentIndex(box->count() - 1);
        }
    };
    auto* scenes = new QComboBox(&dialog);
    scenes->setObjectName(QStringLiteral("scenes"));
    fill(scenes, listing.value(QStringLiteral("scenes")).toArray(),
         current.value(QStringLiteral("sceneUUID")));
    auto* music = new QComboBox(&dialog);
    music->setObjectName(QStringLiteral("music"));
    fill(music, listing.value(QStringLiteral("inputs")).toArray(),
         current.value(QStringLiteral("musicUUID")));
    auto* mutes = new QListWidget(&dialog);
    mutes->setObjectName(QStringLiteral("mutes"));
    // Rows exist only for inputs OBS has now. A saved UUID whose input is gone gets no row and
    // therefore drops out of the next save.
    for (const QJsonValue& value : listing.value(QStringLiteral("inputs")).toArray()) {
        const QJsonObject input = value.toObject();
        auto* row = new QListWidgetItem(input.value(QStringLiteral("name")).toString(), mutes);
        row->setData(Qt::UserRole, input.value(QStringLiteral("uuid")).toString());
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(checkedIds.contains(input.value(QStringLiteral("uuid"))) ? Qt::Checked
                                                                                    : Qt::Unchecked);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    form->addRow(QStringLiteral("Сцена с камерами"), scenes);
    form->addRow(QStringLiteral("Музыкальный источник"), music);
    form->addRow(QStringLiteral("Микрофоны и прочий звук: отключать ночью"), mutes);
    form->addRow(buttons);

    // Cancelling leaves before anything is saved, with no callback and no message.
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QString musicUUID = music->currentData().toString();
    QJsonArray audioUUIDs;
    for (int i = 0; i < mutes->count(); ++i) {
        const QListWidgetItem* row = mutes->item(i);
        const QString uuid = row->data(Qt::UserRole).toString();
        // The music source is left out even when ticked. With music M and ticks on M and A the
        // array is ["A"]; with only M ticked it is empty, and the save answers kSetupInvalid.
        if (row->checkState() == Qt::Checked && uuid != musicUUID)
            audioUUIDs.append(uuid);
    }
    const QJsonObject chosen{{QStringLiteral("sceneUUID"), scenes->currentData().toString()},
                             {QStringLiteral("musicUUID"), musicUUID},
                             {QStringLiteral("audioUUIDs"), audioUUIDs}};
    // The first attempt finds out whether the ownership document stands in the way. A retry
    // follows only if setAside was given and returns true; testing it first matters because
    // calling an empty std::function throws. Otherwise the refusal stays the result and is what
    // the message reports.
    int result = saveSourceSetup(chosen);
    // Other sources than the bound ones: the ownership document is set aside
    // (when the operator agrees), then the choice is saved.
    if (result == kSetupBindingFixed && setAside && setAside())
        result = saveSourceSetup(chosen);
    if (result == kSetupSaved && onSaved)
        onSaved();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Corvidhall"), sourceSetupMessage(result),
                    QMessageBox::Ok, parent);
    box.exec();
}

} // namespace ch

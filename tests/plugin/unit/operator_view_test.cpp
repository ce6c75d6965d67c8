// What the dock shows beside the status line: every HOLD reason has a text in
// both languages, what a refused AUTO lacks, the automation's actions, and
// the short list of them.
#include "operator/operator_view.hpp"
#include "build_paths.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTextStream>

using namespace ch;

namespace {

// key -> text of one of the module's locale files, as OBS's text lookup reads
// them (key="text" per line).
QMap<QString, QString> localeFile(const char* name) {
    QMap<QString, QString> texts;
    QFile file(QString::fromUtf8(build_paths::get("CH_LOCALE_DIR")) + QLatin1Char('/') +
               QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    const QRegularExpression line(QStringLiteral("^([A-Za-z.]+)=\"(.*)\"$"));
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString text = in.readLine();
        if (const QRegularExpressionMatch match = line.match(text); match.hasMatch())
            texts.insert(match.captured(1), match.captured(2));
        else
            EXPECT_TRUE(text.trimmed().isEmpty()) << name << ": unreadable line " << text.toStdString();
    }
    return texts;
}

} // namespace

TEST(OperatorView, EveryHoldReasonHasItsOwnTextInBothLanguages) {
    const auto ru = localeFile("ru-RU.ini");
    const auto en = localeFile("en-US.ini");
    ASSERT_FALSE(ru.isEmpty());
    EXPECT_EQ(ru.keys(), en.keys()) << "both languages have the same texts";

    struct Case {
        const char* reason;
        bool music;
        const char* russian;
    };
    // Every reason the controller latches with or recovers with.
    const Case cases[] = {
        {"starting", false, "плагин запускается"},
        {"operator-HOLD", false, "вы нажали HOLD"},
        {"operator-HOLD-panel", false, "вы нажали HOLD"},
        {"operator-volume", true, "вы изменили громкость музыки"},
        {"operator-volume", false, "вы изменили громкость микрофона"},
        {"operator-mute", true, "вы выключили или включили звук музыки"},
        {"operator-mute", false, "вы выключили или включили микрофон"},
        {"operator-filter", false, "вы изменили серый фильтр ночи"},
        {"operator-cover-style", false, "вы изменили ночной занавес"},
        {"operator-cover", false, "вы изменили ночной занавес"},
        {"operator-bindings-prepared", false, "вы выбрали другие источники сцены и звука"},
        {"operator-retry", false, "помощник перезапущен"},
        {"helper-exit", false, "помощник остановился"},
        {"heartbeat-timeout", false, "помощник перестал отвечать"},
        {"spawn-failed", false, "помощник не запустился"},
        {"oversize-ipc", false, "помощник прислал слишком длинное сообщение"},
        {"ipc-write-failed", false, "связь с помощником оборвалась"},
        {"backend-authorization-unavailable", false, "сервер игры отказал устройству"},
        {"source-prepare-failed", false, "источники сцены не готовы"},
        {"ownership-journal-failed", false,
         "не удалось записать журнал владения на диск: освободите место и перезапустите OBS"},
        {"music-baseline-invalid", false, "неизвестна ваша громкость музыки"},
        {"effect-readback-failed", false, "OBS не принял изменение автоматики"},
        {"settled-HOLD", false, "OBS запущен заново, ваши настройки на месте"},
        {"prepared-unknown-HOLD", false, "OBS закрылся посреди изменения: проверьте звук и камеры"},
        {"new-binding-HOLD", false, "эти источники ещё не были под автоматикой"},
        {"binding-changed", false,
         "источники сцены изменились после записи журнала владения: проверьте звук и камеры, затем «Начать "
         "заново…»"},
        {"music-missing", false,
         "источник музыки не найден: выберите источники заново («Настроить сцену и звук») или верните музыку "
         "и перезапустите OBS"},
        {"corrupt-journal", false,
         "журнал владения повреждён и не прочитан: проверьте звук и камеры, затем «Начать заново…» (журнал "
         "будет отложен, не удалён)"},
        {"invalid-operator-checkpoint", false,
         "журнал владения повреждён и не прочитан: проверьте звук и камеры, затем «Начать заново…» (журнал "
         "будет отложен, не удалён)"},
        {"missing-input", false,
         "источника из журнала владения нет в OBS: верните его и перезапустите OBS или выберите источники "
         "заново"},
        {"filter-settings-changed", false,
         "настройки серого фильтра изменились, пока OBS был закрыт: верните насыщенность −1 или «Начать "
         "заново…»"},
        {"controlled-source-lost", false,
         "источник автоматики пропал из OBS: верните его (Правка → Отменить) или выберите источники заново"},
        {"source-missing", false,
         "источник автоматики пропал из OBS: верните его (Правка → Отменить) или выберите источники заново"},
        {"scene-collection-changed", false,
         "вы переключили коллекцию сцен: вернитесь в свою, проверьте звук и камеры и нажмите AUTO"},
        {"scene-collection-other", false,
         "открыта другая коллекция сцен: автоматика её не трогает, вернитесь в свою коллекцию"},
        {"proposal-late", false,
         "изменение опоздало (медленный диск или занятый OBS) и не выполнено: проверьте звук и камеры и "
         "нажмите AUTO"},
        {"studio-mode-program-copy", false,
         "в студийном режиме в эфир идёт копия сцены, до которой ночь не дойдёт (дублируются и источники, "
         "или копия старше фильтра плагина). Сделайте переход, или снимите «Дублировать источники» (правый "
         "щелчок по кнопке «Переход»), или выключите студийный режим, затем нажмите AUTO"},
        {"night-program-other-scene", false,
         "ночью в эфире другая сцена: камеры не закрыты. Верните в эфир сцену трансляции, затем нажмите "
         "AUTO"},
        {"night-item-over-curtain", false,
         "поверх ночного занавеса появился источник и виден в эфире. Скройте или опустите его под занавес, "
         "затем нажмите AUTO"},
        {"night-curtain-changed", false,
         "ночной занавес больше не закрывает кадр (фильтр, другая картинка, положение или размер холста). "
         "Верните его как было, затем нажмите AUTO"},
        {"night-transition-in-progress", false,
         "переход на сцену трансляции не завершён (T-bar остановлен на полпути?): в эфире ещё другая сцена. "
         "Завершите переход, затем нажмите AUTO"},
        {"night-output-channel", false,
         "ночью OBS выводит поверх сцены трансляции картинку другого плагина (downstream keyer). Уберите эту "
         "картинку, затем нажмите AUTO"},
        {"night-not-on-air", false,
         "в эфире не ночная картинка (фильтр на сцене, режим наложения, другой плагин?). Посмотрите на "
         "программный выход и верните ночь, затем нажмите AUTO"},
        {"night-picture-unread", false,
         "OBS не отдаёт картинку программного выхода, ночь проверить нельзя. Проверьте настройки видео OBS, "
         "затем нажмите AUTO"},
        {"backend-unreachable", false,
         "сервер игры не отвечает: проверьте интернет; AUTO можно включить, когда связь вернётся"},
        {"backend-clock-off", false,
         "часы самого сервера игры расходятся между собой (состояние помечено временем позже ответа): "
         "автоматика не может ему верить. Сообщите в поддержку клуба; AUTO можно включить, когда сервер "
         "снова "
         "пришлёт свежее состояние"},
        {"backend-state-late", false,
         "новое состояние игры пришло позже чем через 15 секунд после того, как сервер игры его принял: "
         "автоматика не успела за игрой. Проверьте звук и камеры; если повторяется, сообщите в поддержку "
         "клуба. AUTO можно включить, когда придёт свежее состояние"},
        {"backend-not-paired", false,
         "игра не связана: введите код из дока на сайте игры; AUTO можно включить, когда док скажет "
         "«Подключено»"},
        {"game-not-followed", false,
         "помощник больше 15 секунд не получал состояние игры: автоматика не следит за игрой. Проверьте "
         "интернет; AUTO можно включить, когда состояние снова придёт"},
        {"backend-link-slow", false,
         "связь с сервером игры слишком медленная (ответ дольше 3 секунд): проверьте интернет, затем нажмите "
         "AUTO"},
        {"helper-worker-stuck", false,
         "помощник завис на связи с сервером игры или на записи файла: если через минуту AUTO не включается, "
         "перезапустите OBS"},
        {"helper-write-failed", false,
         "помощник не может записать свои файлы (заполнен диск?): освободите место, затем нажмите AUTO; если "
         "AUTO "
         "не включается, перезапустите OBS"},
        {"helper-module-unavailable", false,
         "у помощника не хватает части установки (модуль повреждён, пропал или от другой версии): "
         "переустановите плагин и перезапустите OBS"},
        {"helper-credential-store-unavailable", false,
         "помощнику недоступно хранилище паролей (связка ключей), где хранится ключ устройства: войдите в "
         "сеанс рабочего стола с GNOME Keyring или KeePassXC (Secret Service), разблокируйте его и "
         "перезапустите OBS"},
        {"invalid-schema-or-binding", false,
         "журнал владения не подходит к этим источникам или записан не так: проверьте звук и камеры, затем "
         "«Начать заново…» (журнал будет отложен, не удалён)"},
        {"invalid-restore-state", false,
         "журнал владения не подходит к этим источникам или записан не так: проверьте звук и камеры, затем "
         "«Начать заново…» (журнал будет отложен, не удалён)"},
        {"invalid-mute-baseline", false,
         "журнал владения не подходит к этим источникам или записан не так: проверьте звук и камеры, затем "
         "«Начать заново…» (журнал будет отложен, не удалён)"},
        {"operator-start-afresh", false,
         "вы начали заново: журнал владения отложен, текущие значения OBS считаются вашими; проверьте звук и "
         "камеры и нажмите AUTO"},
        {"operator-pair-again", false,
         "вы начали связывать новую игру: введите новый код на сайте, затем нажмите AUTO"},
    };
    const TextLookup russian = [&](const QString& key) { return ru.value(key, key); };
    for (const Case& c : cases) {
        const ViewText text = holdReasonText(QString::fromLatin1(c.reason), c.music);
        EXPECT_NE(text.key, QStringLiteral("HoldReason.Other")) << c.reason;
        EXPECT_TRUE(en.contains(text.key)) << c.reason;
        EXPECT_EQ(shown(text, russian), QString::fromUtf8(c.russian)) << c.reason;
    }
    // A reason without a text of its own still says which.
    const ViewText other = holdReasonText(QStringLiteral("something-new"), false);
    EXPECT_EQ(shown(other, russian), QStringLiteral("другая причина (something-new)"));
}

TEST(OperatorView, RefusedAutoNamesTheFirstMissingPiece) {
    struct Case {
        AutoFacts facts;
        AutoRefusal expected;
    };
    const Case cases[] = {
        {{false, false, false, true, true}, AutoRefusal::HelperOffline},
        {{true, true, false, true, true}, AutoRefusal::HelperOffline},
        {{false, false, true, false, false}, AutoRefusal::HelperOffline},
        {{true, false, true, true, true}, AutoRefusal::JournalFailed},
        {{true, false, true, false, false}, AutoRefusal::JournalFailed},
        {{true, false, false, false, true}, AutoRefusal::SourcesNotReady},
        {{true, false, false, true, false}, AutoRefusal::JournalBusy},
        {{true, false, false, true, true}, AutoRefusal::None},
        {{true, false, false, true, true, true}, AutoRefusal::SourcesLost},
        {{true, false, false, false, false, true}, AutoRefusal::SourcesLost},
        {{true, false, true, true, true, true}, AutoRefusal::JournalFailed},
        {{false, false, false, true, true, true}, AutoRefusal::HelperOffline},
        // facts: online, faulted, journal failed, recovered, durable, lost, program copy, night off air
        {{true, false, false, true, true, false, true, false}, AutoRefusal::ProgramCopy},
        {{true, false, false, true, true, false, true, true}, AutoRefusal::ProgramCopy},
        {{true, false, false, true, true, false, false, true}, AutoRefusal::NightOffAir},
        {{true, false, false, false, false, false, false, true}, AutoRefusal::NightOffAir},
        {{true, false, false, true, true, true, true, true}, AutoRefusal::SourcesLost},
        {{false, false, false, true, true, false, true, true}, AutoRefusal::HelperOffline},
        // ... and start-up recovery gave ownership up
        {{true, false, false, true, true, false, false, false, true}, AutoRefusal::OwnershipGivenUp},
        {{true, false, true, true, true, false, false, false, true}, AutoRefusal::JournalFailed},
        {{true, false, false, true, true, true, true, true, true}, AutoRefusal::OwnershipGivenUp},
    };
    // In integration mode AUTO stands on a followed game: a pairing code
    // waiting, or no fresh state within the limit, refuses it (after what
    // the operator puts right first); probe mode and a followed game do not.
    const auto withGame = [](AutoFacts facts, ch::GameFollowing game) {
        facts.game = game;
        return facts;
    };
    const AutoFacts ready{true, false, false, true, true};
    const Case gameCases[] = {
        {withGame(ready, ch::GameFollowing::Pairing), AutoRefusal::NotPaired},
        {withGame(ready, ch::GameFollowing::NotFollowed), AutoRefusal::GameNotFollowed},
        {withGame(ready, ch::GameFollowing::Followed), AutoRefusal::None},
        {withGame(ready, ch::GameFollowing::Probe), AutoRefusal::None},
        {withGame({true, false, false, false, true}, ch::GameFollowing::Pairing),
         AutoRefusal::SourcesNotReady},
        {withGame({true, false, false, true, false}, ch::GameFollowing::NotFollowed),
         AutoRefusal::GameNotFollowed},
        {withGame({false, false, false, true, true}, ch::GameFollowing::NotFollowed),
         AutoRefusal::HelperOffline},
    };
    const auto en = localeFile("en-US.ini");
    for (const Case& c : gameCases) {
        EXPECT_EQ(autoRefusal(c.facts), c.expected) << static_cast<int>(c.expected);
        EXPECT_TRUE(c.expected == AutoRefusal::None || en.contains(autoRefusalKey(c.expected)));
    }
    for (const Case& c : cases) {
        EXPECT_EQ(autoRefusal(c.facts), c.expected) << static_cast<int>(c.expected);
        const QString key = autoRefusalKey(c.expected);
        EXPECT_EQ(key.isEmpty(), c.expected == AutoRefusal::None);
        if (!key.isEmpty()) {
            EXPECT_TRUE(en.contains(key)) << key.toStdString();
        }
    }

    // Shown until what AUTO lacks changes, gone once AUTO is granted.
    OperatorView view;
    view.refused(AutoRefusal::HelperOffline);
    view.follow({false, false, false, false, false});
    EXPECT_EQ(view.refusal(), AutoRefusal::HelperOffline);
    view.follow({true, false, false, false, false});
    EXPECT_EQ(view.refusal(), AutoRefusal::None) << "the helper came online";
    view.refused(AutoRefusal::JournalBusy);
    view.granted(1000);
    EXPECT_EQ(view.refusal(), AutoRefusal::None);
}

TEST(OperatorView, ActionsNewestFirstAndOnlyTheLastFew) {
    struct Case {
        // An empty action stands for a change of music level, which is the case where the level
        // matters.
        const char* action;
        // Night is looked at before the mode: with night false, the mode "closed" still reads as
        // daybreak.
        bool night;
        const char* mode;
        // A fraction that is shown as a whole percentage: 0.25 becomes the argument "25" and 1.0
        // becomes "100".
        double level;
        // Failure outranks the action: the last two rows differ in this value alone, and the
        // failed one says "not applied" instead of daybreak.
        bool success;
        // The key comes first, then the argument for its placeholder, which is empty for texts
        // that take none.
        ViewText expected;
    };
    const Case cases[] = {
        {"", false, "", 0.25, true, {"Activity.Music", "25"}},
        {"", false, "", 1.0, true, {"Activity.Music", "100"}},
        {"privacy", true, "closed", 0, true, {"Activity.Privacy", {}}},
        {"phase", true, "closed", 0, true, {"Activity.NightClosed", {}}},
        {"phase", true, "open", 0, true, {"Activity.NightOpen", {}}},
        {"phase", false, "closed", 0, true, {"Activity.Daybreak", {}}},
        {"phase", false, "closed", 0, false, {"Activity.NotApplied", {}}},
    };
    const auto en = localeFile("en-US.ini");
    for (const Case& c : cases) {
        const ViewText text = executedText(QString::fromLatin1(c.action), c.night,
                                           QString::fromLatin1(c.mode), c.level, c.success);
        EXPECT_EQ(text, c.expected) << c.action << " " << c.mode;
        // Equality with the expected key does not show that a text exists for it, so the locale
        // file is asked too.
        EXPECT_TRUE(en.contains(text.key)) << text.key.toStdString();
    }

    OperatorView view;
    // Ten entries numbered 0 to 9 are more than the list keeps, so the oldest have to fall out.
    // The number doubles as the argument, which makes the survivors easy to tell apart.
    for (int i = 0; i < 10; ++i)
        view.record(i * 1000, {QStringLiteral("Activity.Music"), QString::number(i)});
    // One call does two things checked below: it adds a HOLD entry to the list and sets the
    // current hold code. The true chooses the music wording of operator-volume.
    view.held(QStringLiteral("operator-volume"), true, 20000);
    // Fatal on purpose, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(view.activities().size(), OperatorView::kKeptActivities);
    EXPECT_TRUE(view.activities().front().hold);
    EXPECT_EQ(view.activities()[1].text.argument, QStringLiteral("9"));
    // This ties the limit to eight: the HOLD entry plus 9 down to 3 makes 1 + 7 entries, and 0, 1
    // and 2 are gone. Changing kKeptActivities means changing this number as well.
    EXPECT_EQ(view.activities().back().text.argument, QStringLiteral("3"));
    // The code is kept raw, beside the translated entry in the list.
    EXPECT_EQ(view.holdCode(), QStringLiteral("operator-volume"));

    const auto ru = localeFile("ru-RU.ini");
    const TextLookup russian = [&](const QString& key) { return ru.value(key, key); };
    const QString hold = shown(view.activities().front(), russian);
    // Just the end is compared, so whatever precedes the text in a line is left open. The leading
    // space makes sure HOLD starts a word of its own.
    EXPECT_TRUE(hold.endsWith(QStringLiteral(" HOLD: вы изменили громкость музыки"))) << hold.toStdString();
    // The argument "9" recorded above is placed inside the Russian text, so this covers the lookup
    // and the filling of the placeholder together.
    EXPECT_TRUE(shown(view.activities()[1], russian).endsWith(QStringLiteral(" музыка на 9 %")));
}

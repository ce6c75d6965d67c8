// The helper's proposals from arrival to acknowledgement: the arrival
// checks, the queue in arrival order, execution when due (checked again,
// its planned change durable on disk first), and the one acknowledgement
// held until the journal has stored the result.
#pragma once

#include "authority.hpp"
#include "clock.hpp"
#include "music_fade.hpp"
#include "operator_view.hpp"
#include "proposals.hpp"

#include <QJsonObject>
#include <QString>

#include <obs.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace ch {

class NativeOwnership;
class NightControls;

// What the pipeline needs of the controller that owns it.
class PipelineHost {
public:
    virtual void log(const QString& event, QJsonObject fields) = 0;
    virtual void latch(const QString& reason) = 0;
    virtual void send(const QJsonObject& message) = 0;
    // No operator change waiting, the journal working, the helper online and
    // not faulted.
    virtual bool executionHealthy() const = 0;
    // One of the automation's actions, done (for the operator's list).
    virtual void acted(const ViewText& action) = 0;
    // A music fade has begun: stepFade is due every kFadeStepMs until
    // fading() is false.
    virtual void fadeStarted() = 0;

protected:
    ~PipelineHost() = default;
};

class ProposalPipeline {
public:
    ProposalPipeline(PipelineHost& host, const Authority& authority, NativeOwnership& ownership,
                     NightControls& night, std::atomic<bool>& selfChange);

    // A "propose" message: queued, or refused with one record (true).
    bool arrive(const QJsonObject& proposal);
    // Hands the due proposals to execute, in arrival order.
    void runDue();
    // Executes (or rejects, refuses or defers) one due proposal.
    void execute(const QJsonObject& proposal);
    // Sends the held acknowledgement once everything is durable.
    void releaseAcknowledgement(bool durable);
    // HOLD or AUTO: nothing queued survives, and a music fade stops where it
    // is (acknowledged with the volume it reached).
    void clear();
    // The next step of the running music fade; the last one acknowledges it.
    void stepFade();
    bool fading() const { return fade.has_value(); }
    // OBS is closing: a running fade is left where it is, unacknowledged, its
    // prepared document on the disk (the next start recovers it).
    void abandon();
    // No change is applied for the next milliseconds.
    void pauseApplyFor(int64_t milliseconds) { applyPausedUntilMs = monotonicMs() + milliseconds; }

    // What the proposal checks read, as of now.
    ProposalContext context() const;
    int queued() const { return static_cast<int>(queue.size()); }
    const QJsonObject& heldAcknowledgement() const { return pendingAck; }

private:
    void rejectExecution(const QString& id);
    // The music change of a proposal ready to apply: its first step now, the
    // rest on stepFade (true: the fade goes on).
    bool startFade(const QJsonObject& proposal, double target, double level, obs_source_t* music);
    // Writes one step as the plug-in's own change and reads it back.
    bool writeStep(obs_source_t* music, double volume);
    // Ends the running fade: the acknowledgement with the volume it reached
    // (success only when it reached its target with every step read back).
    // stoppedBy: empty when it ran to its end, else what stopped it.
    void finishFade(const QString& stoppedBy);
    // The record (with the fade's figures, if it faded), the document, the
    // held acknowledgement and, unless it was stopped on purpose (a fade cut
    // short by a HOLD or the next change), the operator's line and the HOLD
    // of a failure.
    void complete(const QJsonObject& proposal, const QJsonObject& effects, bool success,
                  const QJsonValue& actual, double level, QJsonObject timing, const QJsonObject& fadeFields,
                  bool stoppedOnPurpose);
    // A proposal already due waits in the queue (it came first).
    bool dueProposalWaiting() const;

    PipelineHost& host;
    const Authority& authority;
    NativeOwnership& ownership;
    NightControls& night;
    std::atomic<bool>& selfChange;
    std::vector<QJsonObject> queue;
    QJsonObject pendingAck;
    // Monotonic.
    int64_t applyPausedUntilMs = 0;
    // Due and expiry times are kept on this clock from arrival on, so that a
    // step of the wall clock neither expires nor delays a queued proposal.
    mutable SteppedWallClock clock;
    // When the proposal being carried out was staged (its prepared document
    // handed to the journal) and found durable; its "executed" record carries
    // them with the time it was applied, for the latency breakdown.
    struct Stamp {
        QString id;
        int64_t atMs = 0;
    };
    Stamp staged;
    Stamp prepared;

    struct RunningFade {
        QJsonObject proposal;
        MusicFade curve;
        double level = 0; // the gain or volume the operator's list shows
        int64_t appliedAtMs = 0;
        bool readBack = true; // every step written so far was read back
    };
    std::optional<RunningFade> fade;
};

} // namespace ch

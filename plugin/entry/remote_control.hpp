// The operator's HOLD and AUTO from a Stream Deck or Companion button: the
// obs-websocket vendor "corvidhall-broadcast" with the requests "GetStatus",
// "Hold" and "Resume" and the event "ModeChanged" on every change of the
// mode. Requests run on the user-interface thread; none of the driver's test
// operations is reachable this way.
#pragma once

namespace ch {

class Controller;

// From obs_module_post_load: registers the vendor when obs-websocket is there.
void remoteControlRegister();
// The controller now runs: its mode changes become events.
void remoteControlAttach(Controller& controller);
// OBS closes (its exit event, while obs-websocket is still loaded): the
// requests go and no event is sent any more.
void remoteControlClose();
// From obs_module_unload: waits (at most timeoutMs) for requests still
// answering, so that none runs in unloaded code.
bool remoteControlSettle(int timeoutMs);

} // namespace ch

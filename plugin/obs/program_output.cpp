/*
 * Finds the source on program output by looking through the transition on channel 0, and
 * recognises a private duplicate of a scene.
 */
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

bool isPrivateCopyOf(obs_source_t* program, obs_source_t* scene) {
    if (!program || !scene || program == scene || !obs_scene_from_source(program) ||
        !obs_obj_is_private(program))
        return false;
    const char* copyName = obs_source_get_name(program);
    const char* sceneName = obs_source_get_name(scene);
    return copyName && sceneName && std::strcmp(copyName, sceneName) == 0;
}

} // namespace ch

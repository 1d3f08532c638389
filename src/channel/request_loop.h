// The request loop: reads request lines in order and dispatches each one.
//
// It answers a voices command and a speak request with unusable text itself,
// through the reply function, and hands every valid speak request to
// `post` without waiting for it. It returns at end of input (the caller then
// ends the process). Runs on one thread of its own.
#pragma once

#include <functional>

#include "channel/reply.h"
#include "channel/speak_request.h"
#include "platform/speech_voice.h"

namespace zo::channel {

struct RequestLoopHooks {
  std::function<const platform::VoiceCatalogue&()> catalogue;
  std::function<void(SpeakRequest)> post;
  std::function<void(const Reply&)> reply;
};

void runRequestLoop(int fd, const RequestLoopHooks& hooks);

// One line, without its terminator, handled as the loop handles it.
void handleRequestLine(std::string_view line, const RequestLoopHooks& hooks);

// {"id":7,"ok":true,"voices":[{"id":"flite:cmu_us_slt","name":...,"lang":"en-US","quality":2,"gender":2},...]}
Reply voicesReply(std::int64_t id, const platform::VoiceCatalogue& catalogue);

// {"id":7,"ok":false,"error":"invalid text"}
Reply invalidTextReply(std::int64_t id);

}  // namespace zo::channel

// Values of every request and reply case, each with a marker in every field that no text
// form may show.
#pragma once

#include <vector>

#include "contract/provider_message.h"
#include "contract/provider_reply.h"

namespace orvane::contract::testing {

std::vector<ProviderMessage> everyMessageCase();
std::vector<ProviderReply> everyReplyCase();

}  // namespace orvane::contract::testing

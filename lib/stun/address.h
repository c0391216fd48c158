// STUN's addresses are the plain address values of lib/net under their STUN names, so the
// codecs read and write the same values the data plane routes.
#pragma once

#include "lib/net/address.h"

namespace stun {

using net::Family;
using net::IpAddress;
using net::SocketAddress;

}  // namespace stun

// Sealing of negotiations: a PlainEnvelope becomes the service's SealedEnvelope (the encoded
// negotiation boxed for the recipient) and back. The other party's key always comes from the
// envelope; the box itself proves the sender.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "core/encryption/sealed_box.h"
#include "core/signal_client/proto.h"

namespace orvane::signal_client::message {

using proto::PlainEnvelope;
using proto::SealedEnvelope;

class MessageError {
 public:
  enum class Kind {
    MissingNegotiation,
    Key,
    SenderMismatch,
    RecipientMismatch,
    Envelope,
    Decode,
  };

  static MessageError plain(Kind kind) { return MessageError(kind, std::monostate{}); }
  static MessageError key(encryption::KeyError error) { return MessageError(Kind::Key, error); }
  static MessageError envelope(encryption::EnvelopeError error) {
    return MessageError(Kind::Envelope, error);
  }
  static MessageError decode(proto::DecodeError error) {
    return MessageError(Kind::Decode, std::move(error));
  }

  Kind kind() const { return kind_; }
  const encryption::KeyError* key_error() const {
    return std::get_if<encryption::KeyError>(&payload_);
  }
  const encryption::EnvelopeError* envelope_error() const {
    return std::get_if<encryption::EnvelopeError>(&payload_);
  }
  // The cause of Decode.
  const proto::DecodeError* decode_error() const {
    return std::get_if<proto::DecodeError>(&payload_);
  }

  // None of the texts carries a key text or plaintext, so this is also the logged form.
  std::string message() const;
  std::string redacted() const { return message(); }

  friend bool operator==(const MessageError&, const MessageError&) = default;

 private:
  using Payload = std::variant<std::monostate, encryption::KeyError, encryption::EnvelopeError,
                               proto::DecodeError>;
  MessageError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// Checks, in order: a negotiation is present, the sender is the device's own key text, the
// recipient key parses; then encodes and seals for the recipient.
tl::expected<SealedEnvelope, MessageError> encrypt_message(const PlainEnvelope& plain,
                                                           const encryption::PrivateKey& own);

// Checks, in order: the recipient is the device's own key text, the sender key parses; then
// opens and decodes.
tl::expected<PlainEnvelope, MessageError> decrypt_message(const SealedEnvelope& sealed,
                                                          const encryption::PrivateKey& own);

// As above, with the device's own public key text already derived (the signalling client keeps
// it), so the hot path does not redo the scalar multiplication.
tl::expected<SealedEnvelope, MessageError> encrypt_message(const PlainEnvelope& plain,
                                                           const encryption::PrivateKey& own,
                                                           std::string_view own_key_text);
tl::expected<PlainEnvelope, MessageError> decrypt_message(const SealedEnvelope& sealed,
                                                          const encryption::PrivateKey& own,
                                                          std::string_view own_key_text);

}  // namespace orvane::signal_client::message

/*
 * Turns a PlainEnvelope into a SealedEnvelope and back. For each direction a short overload
 * derives the device's own key text and hands over to a longer one that does the work: it compares
 * that text with the device's side of the envelope, parses the other side's key, then runs the
 * protobuf codec and the sealed box. The first step that fails ends the call with a MessageError
 * that carries its cause. No state is kept between calls.
 */
#include "core/signal_client/message.h"

#include "lib/secret/secret.h"

namespace orvane::signal_client::message {
namespace {

// A view, not a copy: the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Each std::get relies on the factories in the header, which pair a kind with its payload type. A
// Key, Envelope or Decode error built through plain() would hold std::monostate and make std::get
// throw.
std::string MessageError::message() const {
  switch (kind_) {
    case Kind::MissingNegotiation:
      return "signal message has no negotiation";
    case Kind::Key:
      return std::get<encryption::KeyError>(payload_).message();
    case Kind::SenderMismatch:
      return "signal sender key does not match the sealing key";
    case Kind::RecipientMismatch:
      return "signal message is addressed to a different peer";
    case Kind::Envelope:
      return std::get<encryption::EnvelopeError>(payload_).message();
    case Kind::Decode:
      return "invalid encrypted signal Negotiation protobuf: " +
             std::get<proto::DecodeError>(payload_).text();
  }
  return {};
}

tl::expected<SealedEnvelope, MessageError> encrypt_message(const PlainEnvelope& plain,
                                                           const encryption::PrivateKey& own) {
  // The longer overload checks this again; testing it here returns the error before the public key
  // is derived.
  if (!plain.negotiation)
    return tl::unexpected(MessageError::plain(MessageError::Kind::MissingNegotiation));
  return encrypt_message(plain, own, own.public_key().to_base64());
}

tl::expected<SealedEnvelope, MessageError> encrypt_message(const PlainEnvelope& plain,
                                                           const encryption::PrivateKey& own,
                                                           std::string_view own_key_text) {
  if (!plain.negotiation)
    return tl::unexpected(MessageError::plain(MessageError::Kind::MissingNegotiation));
  // The comparison is on the text, so another spelling of the same key is refused too. The
  // receiver opens the box with the key named in sender_key, so that key has to belong to `own`.
  if (plain.sender_key != own_key_text)
    return tl::unexpected(MessageError::plain(MessageError::Kind::SenderMismatch));
  auto recipient = encryption::PublicKey::from_str(plain.recipient_key);
  if (!recipient) return tl::unexpected(MessageError::key(recipient.error()));
  // The plaintext holds ICE credentials: a wiping buffer, allocated once at its final size.
  secret::Bytes encoded(proto::encoded_size(*plain.negotiation));
  // encode_to does no bounds check: the buffer fits only because encoded_size was taken from the
  // same, unchanged negotiation.
  proto::encode_to(*plain.negotiation, encoded.data());
  auto sealed = encryption::encrypt(encoded.span(), *recipient, own);
  if (!sealed) return tl::unexpected(MessageError::envelope(sealed.error()));
  SealedEnvelope out;
  out.sender_key = plain.sender_key;
  out.recipient_key = plain.recipient_key;
  // The string holds raw bytes. The explicit length keeps zero bytes inside the box from cutting
  // it short.
  out.ciphertext.assign(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

tl::expected<PlainEnvelope, MessageError> decrypt_message(const SealedEnvelope& sealed,
                                                          const encryption::PrivateKey& own) {
  return decrypt_message(sealed, own, own.public_key().to_base64());
}

tl::expected<PlainEnvelope, MessageError> decrypt_message(const SealedEnvelope& sealed,
                                                          const encryption::PrivateKey& own,
                                                          std::string_view own_key_text) {
  // A plain text comparison, made first so that an envelope for another peer costs no key parsing
  // and no decryption.
  if (sealed.recipient_key != own_key_text)
    return tl::unexpected(MessageError::plain(MessageError::Kind::RecipientMismatch));
  auto sender = encryption::PublicKey::from_str(sealed.sender_key);
  if (!sender) return tl::unexpected(MessageError::key(sender.error()));
  auto plaintext = encryption::decrypt(bytes_of(sealed.ciphertext), *sender, own);
  if (!plaintext) return tl::unexpected(MessageError::envelope(plaintext.error()));
  // The decoder reads through a view into `plaintext` but copies each field it keeps, so the
  // negotiation does not depend on that buffer afterwards.
  auto negotiation = proto::decode_negotiation(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!negotiation) return tl::unexpected(MessageError::decode(std::move(negotiation.error())));
  PlainEnvelope out;
  // By now recipient_key equals the device's own key text, and sender_key is the key the box was
  // opened with.
  out.sender_key = sealed.sender_key;
  out.recipient_key = sealed.recipient_key;
  out.negotiation = std::move(*negotiation);
  return out;
}

}  // namespace orvane::signal_client::message

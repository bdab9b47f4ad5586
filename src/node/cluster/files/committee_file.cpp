/*
 * Reads and writes the committee file. load_committee_file checks that the path exists, reads it
 * as UTF-8, splits each content line on Unicode whitespace and hands the words to parse_member,
 * which picks the member form by word count. The first failing line stops the parse, and the
 * collected members go in file order to validator_set_new, which applies the set's own checks,
 * such as zero weight and duplicate identifiers. format_committee_file writes only the three-word
 * form, so write_committee_file's output reads back through the same path.
 */
#include "node/cluster/files/committee_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/int_parse.hpp"
#include "common/text.hpp"
#include "node/cluster/files/text_file.hpp"
#include "storage/atomic_file.hpp"

namespace veko {
namespace {

// parse_unsigned's message is appended. The tests show it takes "+3" and "0001" but refuses "-3"
// and 2^64.
std::expected<std::uint64_t, std::string> parse_weight(std::string_view word) {
  auto w = parse_unsigned(word);
  if (!w) return std::unexpected(fmt::format("Peso de validador inválido '{}': {}", word, w.error()));
  return *w;
}

std::expected<Validator, std::string> parse_member(std::span<const std::string_view> words) {
  // A bare key gets weight 1, and from_key computes its identifier.
  if (words.size() == 1) {
    auto key = hex_decode(words[0]);
    if (!key) return std::unexpected(fmt::format("Clave pública inválida en comité: {}", key.error()));
    return Validator::from_key(std::move(*key), 1);
  }
  if (words.size() == 2) {
    // The weight is parsed before the key is decoded, so on a line where both are bad the weight's
    // fault is the one reported.
    VEKO_TRY(std::uint64_t weight, parse_weight(words[0]));
    auto key = hex_decode(words[1]);
    if (!key) return std::unexpected(fmt::format("Clave pública inválida en comité: {}", key.error()));
    return Validator::from_key(std::move(*key), weight);
  }
  // Three words or more; anything after the key is ignored.
  auto id = hex_decode(words[0]);
  if (!id) return std::unexpected(fmt::format("ID de validador inválido en comité: {}", id.error()));
  // The length is checked here, so the from_slice result dereferenced below always comes from
  // exactly Hash512::kSize bytes.
  if (id->size() != Hash512::kSize)
    return std::unexpected(std::string("Longitud de ID de validador debe ser de 64 bytes (Hash512)"));
  VEKO_TRY(std::uint64_t weight, parse_weight(words[1]));
  auto key = hex_decode(words[2]);
  if (!key) return std::unexpected(fmt::format("Clave pública de validador inválida en comité: {}", key.error()));
  const Hash512 declared = *Hash512::from_slice(*id);
  Validator member = Validator::from_key(std::move(*key), weight);
  // The declared identifier must equal the one the key yields. Another member's identifier paired
  // with this key is refused, and the message names both.
  if (member.validator_id != declared) {
    return std::unexpected(
        fmt::format("Discrepancia en comité: ID {} no coincide con Hash(PK) {}", declared.to_hex(), member.validator_id.to_hex()));
  }
  return member;
}

}  // namespace

std::expected<ValidatorSet, std::string> load_committee_file(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::unexpected(fmt::format("El archivo de comité no existe: {}", path.string()));
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Error al leer comité {}: {}", path.string(), text.error()));

  std::vector<Validator> members;
  std::expected<void, std::string> status;
  // The callback cannot leave the loop early, so once status holds an error the check below makes
  // every later line do nothing.
  for_each_content_line(*text, [&](std::string_view line) {
    if (!status) return;
    const std::vector<std::string_view> words = split_unicode_whitespace(line);
    auto member = parse_member(words);
    if (!member) {
      status = std::unexpected(std::move(member.error()));
      return;
    }
    members.push_back(std::move(*member));
  });
  if (!status) return std::unexpected(status.error());
  // A file with only comments, or an empty one, gets this message and never reaches
  // validator_set_new.
  if (members.empty()) return std::unexpected(std::string("El archivo de comité no contiene ningún validador válido"));

  // Members arrive in file order. A refusal such as zero weight or a duplicate identifier is
  // returned inside this wrapper.
  auto set = validator_set_new(std::move(members));
  if (!set) return std::unexpected(fmt::format("Error al crear ValidatorSet: {}", set.error()));
  return std::move(*set);
}

// The header lines start with '#', so the reader skips them as comments. A file of headers only
// reads as having no members.
std::string format_committee_file(std::span<const Validator> members) {
  std::string out =
      "# Comité BFT de Validadores Veko\n"
      "# Formato: <hex_id> <peso> <hex_public_key>\n";
  for (const Validator& v : members) {
    out += fmt::format("{} {} {}\n", v.validator_id.to_hex(), v.weight, hex_encode(v.public_key));
  }
  return out;
}

std::expected<void, std::string> write_committee_file(const std::filesystem::path& path,
                                                      std::span<const Validator> members) {
  // A bare file name has an empty parent, which is skipped rather than created.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Error al crear directorio para comité {}: {}", parent.string(), ec.message()));
    }
  }
  // The whole file is replaced, so a shorter committee leaves no old lines. A directory at this
  // path fails here with the system's message.
  auto written = write_file_in_place(path, format_committee_file(members));
  if (!written) {
    return std::unexpected(fmt::format("Error al escribir archivo de comité {}: {}", path.string(), written.error()));
  }
  return {};
}

}  // namespace veko

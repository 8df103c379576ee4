// Feature gates: fields of RMI requests that only newer controllers or
// controllers with an optional software package accept. A request is checked
// before it is queued, so the user gets a message naming the field and the
// missing feature instead of a FANUC error id.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::rmi {

// FANUC software option numbers, in the order users see them.
enum class SoftwareOptions : std::uint16_t {
  R921 = 921,
  R792 = 792,
  R640 = 640,
  R904 = 904,
  R806 = 806,
};

inline constexpr SoftwareOptions kAllSoftwareOptions[] = {
    SoftwareOptions::R921, SoftwareOptions::R792, SoftwareOptions::R640,
    SoftwareOptions::R904, SoftwareOptions::R806};

// "R921" ...
std::string_view software_option_name(SoftwareOptions option);

class FeatureGateError {
 public:
  struct MissingField { std::string field; std::string required; std::string by; };
  struct UnsupportedField { std::string field; std::string excluded; std::string by; };
  struct MajorVersion { std::string field; std::uint8_t version; };
  struct MissingOption { std::string field; SoftwareOptions option; };
  using Variant = std::variant<MissingField, UnsupportedField, MajorVersion, MissingOption>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FeatureGateError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  std::string text() const;

 private:
  Variant v_;
};

// One rule on a field.
struct FeatureGates {
  enum class Kind : std::uint8_t { MajorVersion, RequiresOption, RequiresField, ExcludesField };
  Kind kind;
  std::uint8_t version = 0;                           // MajorVersion
  SoftwareOptions option = SoftwareOptions::R921;     // RequiresOption
  std::string_view field;                             // RequiresField, ExcludesField

  static constexpr FeatureGates major_version(std::uint8_t n) { return {Kind::MajorVersion, n, SoftwareOptions::R921, {}}; }
  static constexpr FeatureGates requires_option(SoftwareOptions o) {
    return {Kind::RequiresOption, 0, o, {}};
  }
  static constexpr FeatureGates requires_field(std::string_view f) {
    return {Kind::RequiresField, 0, SoftwareOptions::R921, f};
  }
  static constexpr FeatureGates excludes_field(std::string_view f) {
    return {Kind::ExcludesField, 0, SoftwareOptions::R921, f};
  }

  // Names and keys compare byte for byte.
  std::expected<void, FeatureGateError> validate(std::string gated_field, std::uint8_t major_version,
                                                 std::span<const SoftwareOptions> options,
                                                 std::span<const std::string_view> keys) const;
};

struct FieldGates {
  std::string_view field;
  std::vector<FeatureGates> gates;
};

// The gate lists under a name: "ALL" holds rules on every request, "PACKET"
// rules on request names, any other name rules on that packet alone. Filled
// before main and never changed; an unknown name gives an empty list.
std::span<const FieldGates> feature_lock_entry(std::string_view name);

// The pass over one request. `keys` are the top-level keys of its JSON object
// (a key whose value is null counts); the packet name is added to them here.
// Lists run in the order: the packet's own, "ALL", "PACKET"; the first failing
// gate decides.
std::expected<void, FeatureGateError> check_feature_gates(std::string_view packet_name,
                                                          std::span<const std::string_view> keys,
                                                          std::uint8_t major_version,
                                                          std::span<const SoftwareOptions> options);

}  // namespace korvane::rmi

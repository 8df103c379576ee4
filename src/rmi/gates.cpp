/*
 * Implements the feature gates that hold a request's fields against the controller's major version
 * and installed software options. A registry built once maps a list name to fields and each
 * field's gates. check_feature_gates walks the lists for the packet name, "ALL" and "PACKET", and
 * returns the first failing gate's error. FeatureGates::validate checks one gate, and
 * FeatureGateError::text renders the failure.
 */
#include "rmi/gates.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace korvane::rmi {

std::string_view software_option_name(SoftwareOptions option) {
  switch (option) {
    case SoftwareOptions::R921: return "R921";
    case SoftwareOptions::R792: return "R792";
    case SoftwareOptions::R640: return "R640";
    case SoftwareOptions::R904: return "R904";
    case SoftwareOptions::R806: return "R806";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string FeatureGateError::text() const {
  struct Visitor {
    std::string operator()(const MissingField& e) const {
      return fmt::format("{}: Field '{}' is missing, required by '{}'", e.field, e.required, e.by);
    }
    std::string operator()(const UnsupportedField& e) const {
      return fmt::format("{}: Field '{}' is unsupported when used with '{}'", e.field, e.excluded,
                         e.by);
    }
    std::string operator()(const MajorVersion& e) const {
      return fmt::format("{}: Requires major version {} or higher", e.field, e.version);
    }
    std::string operator()(const MissingOption& e) const {
      return fmt::format("{}: Missing software option '{}'", e.field, software_option_name(e.option));
    }
  };
  return std::visit(Visitor{}, v_);
}

std::expected<void, FeatureGateError> FeatureGates::validate(
    std::string gated_field, std::uint8_t major_version, std::span<const SoftwareOptions> options,
    std::span<const std::string_view> keys) const {
  // The keys already include the packet name when check_feature_gates calls, so a field rule can
  // also test the packet itself.
  auto has_key = [&](std::string_view k) { return std::ranges::find(keys, k) != keys.end(); };
  switch (kind) {
    case Kind::MajorVersion:
      // A controller at major version 4 fails a major_version(5) gate, and the message names
      // version 5.
      if (major_version < version)
        return std::unexpected(FeatureGateError::MajorVersion{std::move(gated_field), version});
      break;
    case Kind::RequiresOption:
      if (std::ranges::find(options, option) == options.end())
        return std::unexpected(FeatureGateError::MissingOption{std::move(gated_field), option});
      break;
    case Kind::RequiresField:
      // The rule does not know which packet asked; the message says so.
      if (!has_key(field))
        return std::unexpected(
            FeatureGateError::MissingField{std::move(gated_field), std::string(field), "unknown"});
      break;
    case Kind::ExcludesField:
      if (has_key(field))
        return std::unexpected(FeatureGateError::UnsupportedField{std::move(gated_field),
                                                                  std::string(field), "unknown"});
      break;
  }
  return {};
}

namespace {

struct Entry {
  std::string_view name;
  std::vector<FieldGates> fields;
};

std::vector<Entry> build_registry() {
  using G = FeatureGates;
  // The five keys of a local condition block only make sense together.
  constexpr std::string_view lcb_keys[] = {"LCBType", "LCBValue", "PortType", "portNumber",
                                           "portValue"};
  std::vector<G> lcb_gates;
  // Each of the five keys gets a gate for all five keys, including itself. A request with LCBType
  // and LCBValue only fails at PortType, with MissingField("LCBType", "PortType", "unknown").
  for (auto k : lcb_keys) lcb_gates.push_back(G::requires_field(k));

  std::vector<FieldGates> all = {
      {"ALIM", {G::major_version(5), G::requires_option(SoftwareOptions::R921)}},
      {"ALIMREG", {G::major_version(5), G::requires_option(SoftwareOptions::R921)}},
      {"ToolOffsetPRNumber", {G::major_version(4)}},
  };
  for (auto k : lcb_keys) all.push_back({k, lcb_gates});
  // MROT needs option R640 and also a WristJoint key in the same request.
  all.push_back({"MROT", {G::requires_option(SoftwareOptions::R640), G::requires_field("WristJoint")}});

  // FRC_Call sits under "PACKET" and matches the packet name, because check_feature_gates adds
  // that name to the keys; it requires major version 4.
  return {
      {"PACKET", {{"FRC_Call", {G::major_version(4)}}}},
      {"ALL", std::move(all)},
  };
}

const std::vector<Entry>& registry() {
  // A function-local static is initialized once, and C++ guarantees that first call is
  // thread-safe.
  static const std::vector<Entry> entries = build_registry();
  return entries;
}

// Fill the registry at load time, before any driver or thread exists.
[[maybe_unused]] const bool registry_loaded = (registry(), true);

}  // namespace

std::span<const FieldGates> feature_lock_entry(std::string_view name) {
  for (const auto& e : registry())
    if (e.name == name) return e.fields;
  // A name with no entry yields an empty span, so that list imposes no gates.
  return {};
}

std::expected<void, FeatureGateError> check_feature_gates(std::string_view packet_name,
                                                          std::span<const std::string_view> keys,
                                                          std::uint8_t major_version,
                                                          std::span<const SoftwareOptions> options) {
  // The keys are copied so the packet name can be added and matched like a field.
  std::vector<std::string_view> all_keys(keys.begin(), keys.end());
  all_keys.push_back(packet_name);
  // Lists are checked in this order, and within a field gates run in registry order. The first
  // failure is returned and the remaining gates are not checked.
  for (std::string_view list : {packet_name, std::string_view("ALL"), std::string_view("PACKET")}) {
    for (const auto& [field, gates] : feature_lock_entry(list)) {
      // A gate applies only to a field the request holds; absent fields impose nothing.
      if (std::ranges::find(all_keys, field) == all_keys.end()) continue;
      for (const auto& gate : gates) {
        auto ok = gate.validate(std::string(field), major_version, options, all_keys);
        if (!ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace korvane::rmi

// JSON writing and reading of field-table records (see fields.hpp). One
// writer emits a record's entries into any json::Sink (the indented str() text
// and the wire value get the same keys in the same order); one reader fills a
// record from a read value with the JSON layer's record rules. Nothing here
// knows a protocol: RMI's packet unions put their envelope around these.
#pragma once

#include <array>
#include <string>
#include <type_traits>

#include "json/record.hpp"
#include "json/sink.hpp"
#include "records/enums.hpp"
#include "records/fields.hpp"

namespace korvane::records {

// ---------------------------------------------------------------- writing

template <Record R> void write_fields(json::Sink& sink, const R& record);

// A field value. Optional values and flags decide about their entry in
// write_entry; here they are present.
template <class T>
void write_value(json::Sink& sink, const T& v) {
  if constexpr (TableEnum<T>) {
    const EnumMember* m = enum_member(v);
    if constexpr (EnumInfo<T>::kJsonAsNumber) sink.u64_value(static_cast<std::uint8_t>(v));
    else if (m) sink.string_value(m->json);
    else sink.u64_value(static_cast<std::uint8_t>(v));  // not a member: its number, never a crash
  } else if constexpr (Record<T>) {
    sink.begin_object();
    write_fields(sink, v);
    sink.end_object();
  } else if constexpr (std::is_same_v<T, SequenceId>) {
    if (v.value == 0) sink.null_value();
    else sink.u64_value(v.value);
  } else if constexpr (std::is_same_v<T, Flag>) {
    sink.string_value("ON");
  } else {
    sink.value(v);
  }
}

template <class T>
void write_entry(json::Sink& sink, std::string_view key, const T& v) {
  if constexpr (is_optional_v<T>) {
    if (v) write_entry(sink, key, *v);  // an absent option has no key at all
  } else if constexpr (std::is_same_v<T, Flag>) {
    if (v.on) {
      sink.key(key);
      write_value(sink, v);
    }
  } else {
    sink.key(key);
    write_value(sink, v);
  }
}

// The record's entries, in declared order, into the open object.
template <Record R>
void write_fields(json::Sink& sink, const R& record) {
  for_each_field<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& v = record.*(f.member);
    if constexpr (is_flatten<F>::value) {
      if constexpr (is_optional_v<typename F::Type>) {
        if (v) write_fields(sink, *v);
      } else {
        write_fields(sink, v);
      }
    } else {
      write_entry(sink, f.key, v);
    }
  });
}

// The record as an object of its own.
template <Record R>
void write_record(json::Sink& sink, const R& record) {
  write_value(sink, record);
}

// str() of a record: its object, indented.
template <Record R>
std::string record_text(const R& record) {
  json::IndentedWriter w;
  write_record(w, record);
  return w.take();
}

// ---------------------------------------------------------------- reading

template <Record R> json::Result<R> read_record(const json::Value& v, json::Origin origin = json::Origin::Buffer);
template <Record R> json::Result<R> read_record(const json::RecordView& view);

template <class T>
json::Result<T> read_value(const json::Value& v) {
  if constexpr (Record<T>) {
    return read_record<T>(v);
  } else if constexpr (TableEnum<T>) {
    if constexpr (EnumInfo<T>::kJsonAsNumber) {
      auto n = json::get<std::uint8_t>(v);
      if (!n) return std::unexpected(std::move(n.error()));
      if (auto e = enum_from_value<T>(*n)) return *e;
      return std::unexpected(json::invalid_value(v, EnumInfo<T>::kName));
    } else {
      if (!v.is_string()) return std::unexpected(json::invalid_type(v, EnumInfo<T>::kName));
      if (auto e = enum_from_json_text<T>(v.as_string())) return *e;
      std::array<std::string_view, EnumInfo<T>::kMembers.size()> names{};
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = EnumInfo<T>::kMembers[i].json;
      return std::unexpected(json::unknown_variant(v.as_string(), names));
    }
  } else if constexpr (std::is_same_v<T, SequenceId>) {
    auto n = json::get<std::uint32_t>(v);
    if (!n) return std::unexpected(std::move(n.error()));
    return SequenceId{*n};
  } else if constexpr (std::is_same_v<T, Flag>) {
    if (v.is_string() && v.as_string() == "ON") return Flag{true};
    if (v.is_string() && v.as_string() == "OFF") return Flag{false};
    return std::unexpected(json::invalid_type(v, "\"ON\" or \"OFF\""));
  } else {
    return json::get<T>(v);
  }
}

namespace detail {

template <Record R>
constexpr auto json_fields() {
  std::array<json::Field, field_count<R>> out{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    static_assert(!is_flatten<F>::value, "flattened records are written only, never read");
    out[i++] = json::Field{f.key, is_optional_v<typename F::Type>};
  });
  return out;
}

template <Record R>
json::Result<R> read_fields(auto&& run) {
  static constexpr auto fields = json_fields<R>();
  R out{};
  auto visit = [&](std::size_t index, const json::Value& v) -> json::Result<void> {
    json::Result<void> result;
    std::size_t i = 0;
    for_each_field<R>([&](const auto& f) {
      if (i++ != index) return;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      auto r = read_value<typename optional_inner<T>::type>(v);
      if (!r) result = std::unexpected(std::move(r.error()));
      else out.*(f.member) = std::move(*r);
    });
    return result;
  };
  if (auto r = run(std::span<const json::Field>(fields), json::FieldVisitor(visit)); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace detail

// A record from a JSON object (keys in any order, others skipped) or from an
// array of its values in declared order.
template <Record R>
json::Result<R> read_record(const json::Value& v, json::Origin origin) {
  return detail::read_fields<R>([&](std::span<const json::Field> fields, json::FieldVisitor visit) {
    return json::read_record(v, R::kName, fields, visit, origin);
  });
}

// A variant's record from the content of a tagged union. A record without
// fields accepts only empty content.
template <Record R>
json::Result<R> read_record(const json::RecordView& view) {
  if constexpr (field_count<R> == 0) {
    if (view.size() != 0)
      return std::unexpected(json::invalid_length(view.size(), json::struct_expectation(R::kName, 0)));
    return R{};
  } else {
    return detail::read_fields<R>([&](std::span<const json::Field> fields, json::FieldVisitor visit) {
      return json::read_record(view, R::kName, fields, visit);
    });
  }
}

}  // namespace korvane::records

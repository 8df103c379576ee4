// Fixed-width integer and IEEE float fields at byte offsets, in big- or
// little-endian order. The wire codecs (Stream Motion and HSPO big-endian, HMI
// little-endian) read received bytes in place and write into preallocated
// transmit buffers through these, so nothing here allocates.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace korvane::bytes {

// The field types a wire layout may hold.
template <class T>
concept Field = (std::integral<T> && !std::same_as<T, bool>) || std::same_as<T, float> ||
                std::same_as<T, double>;

namespace detail {

template <Field T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
             std::conditional_t<sizeof(T) == 2, std::uint16_t,
             std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <std::endian Order, class U>
constexpr U to_order(U v) {
  if constexpr (sizeof(U) == 1 || Order == std::endian::native) {
    return v;
  } else {
    return std::byteswap(v);
  }
}

}  // namespace detail

// Reads a T stored in `Order` at `offset`. The caller guarantees that
// offset + sizeof(T) <= bytes.size() (the cursors below check it).
template <Field T, std::endian Order>
T load(std::span<const std::uint8_t> bytes, std::size_t offset) {
  detail::Bits<T> raw;
  std::memcpy(&raw, bytes.data() + offset, sizeof(T));
  return std::bit_cast<T>(detail::to_order<Order>(raw));
}

// Writes `value` in `Order` at `offset`; same precondition as load.
template <Field T, std::endian Order>
void store(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  auto raw = detail::to_order<Order>(std::bit_cast<detail::Bits<T>>(value));
  std::memcpy(bytes.data() + offset, &raw, sizeof(T));
}

template <Field T>
T load_be(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return load<T, std::endian::big>(bytes, offset);
}
template <Field T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return load<T, std::endian::little>(bytes, offset);
}
template <Field T>
void store_be(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  store<T, std::endian::big>(bytes, offset, value);
}
template <Field T>
void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  store<T, std::endian::little>(bytes, offset, value);
}

// Reads fields one after the other from a received body, refusing to read past
// its end. A failed read leaves the cursor where it was, so a decoder can tell
// "the body ended first" from a complete record.
template <std::endian Order>
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <Field T>
  bool read(T& out) {
    if (remaining() < sizeof(T)) return false;
    out = load<T, Order>(bytes_, pos_);
    pos_ += sizeof(T);
    return true;
  }

  // A run of fields, read whole or not at all.
  template <Field T, std::size_t N>
  bool read(T (&out)[N]) {
    return read_all(std::span<T, N>(out));
  }
  template <Field T, std::size_t N>
  bool read(std::array<T, N>& out) {
    return read_all(std::span<T, N>(out));
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  template <Field T, std::size_t N>
  bool read_all(std::span<T, N> out) {
    if (remaining() < sizeof(T) * N) return false;
    for (auto& v : out) {
      v = load<T, Order>(bytes_, pos_);
      pos_ += sizeof(T);
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Writes fields one after the other into a caller's buffer, counting down the
// room left; a field that does not fit is not written and makes the writer fail
// for good (every later write fails too), so one check at the end suffices.
template <std::endian Order>
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> bytes) : bytes_(bytes) {}

  template <Field T>
  Writer& write(T value) {
    if (failed_ || remaining() < sizeof(T)) {
      fail(sizeof(T));
      return *this;
    }
    store<T, Order>(bytes_, pos_, value);
    pos_ += sizeof(T);
    return *this;
  }

  bool ok() const { return !failed_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // The size of the first field that did not fit (0 while ok).
  std::size_t failed_field_size() const { return failed_size_; }

 private:
  void fail(std::size_t size) {
    if (!failed_) failed_size_ = size;
    failed_ = true;
  }

  std::span<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t failed_size_ = 0;
  bool failed_ = false;
};

using BeReader = Reader<std::endian::big>;
using LeReader = Reader<std::endian::little>;
using BeWriter = Writer<std::endian::big>;
using LeWriter = Writer<std::endian::little>;

}  // namespace korvane::bytes

// DatError: the error type of the resource, archive and asset layers, with fixed display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/record_error.hpp"
#include "common/result.hpp"

namespace pak {

class DatError {
 public:
  enum class Kind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
  };

  // Conversions used wherever a lower error is passed up: an I/O error becomes Io, a
  // record-reader error becomes BinRead.
  DatError(IoError e) : kind_(Kind::Io), io_(std::move(e)) {}            // NOLINT
  DatError(RecordError e) : kind_(Kind::BinRead), rec_(std::move(e)) {}  // NOLINT

  static DatError not_found(std::uint32_t id) { return DatError(Kind::NotFound, id); }
  static DatError duplicate_id(std::uint32_t id) { return DatError(Kind::DuplicateId, id); }
  static DatError duplicate_namespaced_id(std::string ns, std::uint32_t id) {
    DatError e(Kind::DuplicateNamespacedId, id);
    e.text_ = std::move(ns);
    return e;
  }
  static DatError invalid_magic(std::string format) {
    return DatError(Kind::InvalidMagic, std::move(format));
  }
  static DatError unsupported_version(std::uint32_t v) {
    return DatError(Kind::UnsupportedVersion, v);
  }
  static DatError invalid_namespace(std::string t) {
    return DatError(Kind::InvalidNamespace, std::move(t));
  }
  static DatError corruption(std::string t) { return DatError(Kind::Corruption, std::move(t)); }
  static DatError decompression_failed(std::uint32_t id) {
    return DatError(Kind::DecompressionFailed, id);
  }
  static DatError path_error(std::filesystem::path path, IoError source) {
    DatError e(Kind::PathError, 0);
    e.path_ = std::move(path);
    e.io_ = std::move(source);
    return e;
  }
  static DatError other(std::string t) { return DatError(Kind::Other, std::move(t)); }

  Kind kind() const { return kind_; }
  // The file id of NotFound, DuplicateId, DuplicateNamespacedId, DecompressionFailed; the version
  // of UnsupportedVersion.
  std::uint32_t id() const { return id_; }
  // The text of InvalidMagic, InvalidNamespace, Corruption, Other; the namespace of
  // DuplicateNamespacedId.
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  const IoError* io() const {
    return kind_ == Kind::Io || kind_ == Kind::PathError ? &io_ : nullptr;
  }
  const RecordError* record() const { return kind_ == Kind::BinRead ? &rec_ : nullptr; }

  // The display text, e.g. "File ID 0000002B not found in provider".
  std::string to_string() const;
  // The structural rendering, e.g. "NotFound(43)".
  std::string debug() const;

 private:
  DatError(Kind k, std::uint32_t id) : kind_(k), id_(id) {}
  DatError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::uint32_t id_ = 0;
  std::string text_;
  std::filesystem::path path_;
  IoError io_ = IoError::other("");
  RecordError rec_ = RecordError(IoError::other(""));
};

template <class T>
using DatResult = Result<T, DatError>;

}  // namespace pak

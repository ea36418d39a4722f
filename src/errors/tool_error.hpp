// ToolError: the error of the command and the bake pipeline. It carries text only; the raiser
// composes the whole message (path or key, and the lower error's text) when it raises.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "dat/dat_error.hpp"

namespace pak {

class ToolError {
 public:
  struct DatOpen {
    std::filesystem::path path;
    std::string message;
  };
  struct QfaWrite {
    std::filesystem::path path;
    std::string message;
  };
  struct Validation {
    std::string message;
  };
  struct DatRead {
    std::uint32_t id;
    DatError source;
  };
  struct Io {
    IoError source;
  };
  struct AssetDerivation {
    std::string message;
  };
  using Variant = std::variant<DatOpen, QfaWrite, Validation, DatRead, Io, AssetDerivation>;

  ToolError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  static ToolError dat_open(std::filesystem::path p, std::string m) {
    return ToolError(DatOpen{std::move(p), std::move(m)});
  }
  static ToolError qfa_write(std::filesystem::path p, std::string m) {
    return ToolError(QfaWrite{std::move(p), std::move(m)});
  }
  static ToolError validation(std::string m) { return ToolError(Validation{std::move(m)}); }

  const Variant& value() const { return v_; }

  // The only text form: the variant name and its payload, texts and paths in quoted form, e.g.
  // Validation("create output dir \"/srv/out\": Permission denied (os error 13)").
  std::string render() const;

 private:
  Variant v_;
};

template <class T>
using ToolResult = Result<T, ToolError>;

}  // namespace pak

// ToolError: the error of the command and the bake pipeline. It carries text only; the raiser
// composes the whole message (path or key, and the lower error's text) when it raises. Each error
// also says what kind of failure it is (`category()`): the rendered text does not show it, so the
// error line stays the same whatever the category.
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
  // What failed, for callers that act on it (the error line is the same for all four):
  //   Usage        the command line or its environment asks for what this build cannot do;
  //   Input        an input file cannot be opened, read or decoded, or holds more than a bake can;
  //   OutputFolder the output folder is not in a state the command works on: locked by another
  //                run, not a bake's folder, a link where a folder belongs, a publication pending;
  //   Io           a system call on the output (or memory) failed: write, create, remove, sync.
  enum class Category : std::uint8_t { Usage, Input, OutputFolder, Io };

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
    Category category;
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
  // The Validation errors, one constructor per category.
  static ToolError usage(std::string m) { return validation(std::move(m), Category::Usage); }
  static ToolError input(std::string m) { return validation(std::move(m), Category::Input); }
  static ToolError output_folder(std::string m) {
    return validation(std::move(m), Category::OutputFolder);
  }
  static ToolError io(std::string m) { return validation(std::move(m), Category::Io); }
  static ToolError validation(std::string m, Category c) {
    return ToolError(Validation{std::move(m), c});
  }

  const Variant& value() const { return v_; }
  Category category() const;

  // The only text form: the variant name and its payload, texts and paths in quoted form, e.g.
  // Validation("create output dir \"/srv/out\": Permission denied (os error 13)").
  std::string render() const;

 private:
  Variant v_;
};

template <class T>
using ToolResult = Result<T, ToolError>;

}  // namespace pak

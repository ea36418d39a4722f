// ToolError rendered as the error line shows it, and the category of each kind.
#include "errors/tool_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pak {

// std::visit picks the overload for the held alternative. In fmt, "{{" is a literal brace, so a
// DatRead renders as "DatRead { id: 7, source: ... }" with the lower error's debug text.
std::string ToolError::render() const {
  struct Render {
    std::string operator()(const DatOpen& e) const {
      return fmt::format("DatOpen({}, {})", quote_path(e.path), quote(e.message));
    }
    std::string operator()(const QfaWrite& e) const {
      return fmt::format("QfaWrite({}, {})", quote_path(e.path), quote(e.message));
    }
    std::string operator()(const Validation& e) const {
      return fmt::format("Validation({})", quote(e.message));
    }
    std::string operator()(const DatRead& e) const {
      return fmt::format("DatRead {{ id: {}, source: {} }}", e.id, e.source.debug());
    }
    std::string operator()(const Io& e) const { return fmt::format("Io({})", e.source.debug()); }
    std::string operator()(const AssetDerivation& e) const {
      return fmt::format("AssetDerivation({})", quote(e.message));
    }
  };
  return std::visit(Render{}, v_);
}

// Validation errors carry the category they were raised with. The other kinds map to a fixed
// category: DatOpen, DatRead and AssetDerivation to Input, and QfaWrite and Io to Io.
ToolError::Category ToolError::category() const {
  struct Of {
    Category operator()(const DatOpen&) const { return Category::Input; }
    Category operator()(const QfaWrite&) const { return Category::Io; }
    Category operator()(const Validation& e) const { return e.category; }
    Category operator()(const DatRead&) const { return Category::Input; }
    Category operator()(const Io&) const { return Category::Io; }
    Category operator()(const AssetDerivation&) const { return Category::Input; }
  };
  return std::visit(Of{}, v_);
}

}  // namespace pak

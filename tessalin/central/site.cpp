// The public site: the page template with its page name and title, and the asset files.

#include "tessalin/central/site.hpp"

#include <array>

#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/package.hpp"

namespace tessalin {

namespace {

// A generous bound on any site file: the images and fonts are a few hundred kilobytes.
constexpr std::size_t MAX_SITE_FILE = 16 * 1024 * 1024;

constexpr std::string_view LANDING_TITLE = "<title>TSL — Your knowledge, connected</title>";

struct SitePage {
  std::string_view route;
  std::string_view name;
  std::string_view title;
};

constexpr std::array<SitePage, 4> PAGES = {{
    {"/", "landing", "TSL — Your knowledge, connected"},
    {"/login", "login", "Log in — TSL"},
    {"/account", "account", "Your account — TSL"},
    {"/auth/desktop", "authorize", "Connect desktop — TSL"},
}};

// Each route names one file of the folder; nothing else of it (nor outside it) can be asked for.
constexpr std::array<SiteAsset, 7> ASSETS = {{
    {"/assets/tsl-workspace-fictional-v2.png", "tsl-workspace-fictional-v2.png", "image/png"},
    {"/assets/site.css", "site.css", "text/css"},
    {"/assets/site.js", "site.js", "text/javascript"},
    {"/assets/Vazir.ttf", "Vazir.ttf", "font/ttf"},
    {"/assets/Vazir-Bold.ttf", "Vazir-Bold.ttf", "font/ttf"},
    {"/assets/tsl-logo-mono.png", "tsl-logo-mono.png", "image/png"},
    {"/assets/tsl-favicon-mono.png", "tsl-favicon-mono.png", "image/png"},
}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::filesystem::path PUBLIC() { return platform::package::folder() / "public"; }

const SiteAsset* site_asset(std::string_view route) {
  for (const auto& asset : ASSETS) {
    if (asset.route == route) return &asset;
  }
  return nullptr;
}

std::optional<std::string_view> site_page_name(std::string_view route) {
  for (const auto& entry : PAGES) {
    if (entry.route == route) return entry.name;
  }
  return std::nullopt;
}

std::string page(std::string_view name, const std::filesystem::path& folder) {
  const SitePage* chosen = nullptr;
  for (const auto& entry : PAGES) {
    if (entry.name == name) chosen = &entry;
  }
  if (!chosen) throw InvalidRequest("Unknown site page");
  std::string text = platform::fs::read_file(folder / "site.html", /*no_follow=*/false, MAX_SITE_FILE);
  replace_all(text, "__PAGE__", chosen->name);
  replace_all(text, LANDING_TITLE, "<title>" + std::string(chosen->title) + "</title>");
  return text;
}

std::string site_file(const SiteAsset& asset, const std::filesystem::path& folder) {
  return platform::fs::read_file(folder / std::string(asset.file), /*no_follow=*/false,
                                 MAX_SITE_FILE);
}

}  // namespace tessalin

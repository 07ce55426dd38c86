#pragma once
// The central server's public site: the page template "site.html" and the assets beside it in the
// package folder "public", read from disk at each request (they are data files of the product).
//
// Nothing here keeps state. Failures: a missing or unreadable file is NotFound or IoFailure of the
// file layer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalin {

// The package's folder of site files.
std::filesystem::path PUBLIC();

// One asset route: the file of the public folder it serves and its content type.
struct SiteAsset {
  std::string_view route;
  std::string_view file;
  std::string_view content_type;
};

// The asset of a route ("/assets/site.css" ...), or nullptr for any other path.
const SiteAsset* site_asset(std::string_view route);

// The page name of a site route: "/" landing, "/login" login, "/account" account, "/auth/desktop"
// authorize; nullopt for any other path.
std::optional<std::string_view> site_page_name(std::string_view route);

// The page `name` rendered from "site.html": every "__PAGE__" becomes the name and every landing
// title element "<title>TSL — Your knowledge, connected</title>" the page's own title. A name
// outside the four pages throws InvalidRequest "Unknown site page".
std::string page(std::string_view name, const std::filesystem::path& folder = PUBLIC());

// The bytes of an asset file.
std::string site_file(const SiteAsset& asset, const std::filesystem::path& folder = PUBLIC());

}  // namespace tessalin

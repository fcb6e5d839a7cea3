// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebAssets.h"

#include <QFile>
#include <fstream>
#include <system_error>

namespace {

// Loads the files named in a folder's list into memory and answers lookups by request path from
// there. Load checks each line's path, type and size before it reads the file, and replaces the
// held set only when the whole list has passed. Find then works on that map alone, with keys that
// are the listed paths behind a leading slash.
bool PlainRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (const char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '/';
    if (!ok) return false;
  }
  // No empty, "." or ".." segment: the list names files inside its folder only.
  size_t start = 0;
  // For "a/b" the segments start at 0 and 2; the next start, 4, is past the size of 3 and ends the
  // loop.
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

QByteArray WebAssetMime(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".json", "application/json"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"}};
  // The comparison is case-sensitive: "/page.HTML" matches no entry and gets the empty result,
  // which Load takes as a refusal.
  for (const auto& [extension, mime] : kTypes)
    if (path.endsWith(QLatin1String(extension))) return mime;
  return {};
}

bool WebAssets::Load(const std::filesystem::path& dir, std::string& why) {
  // Cleared before anything can fail, so a failed reload leaves no files from the earlier load.
  // Pointers that Find gave out before this call are no longer valid.
  assets_.clear();
  const std::filesystem::path listPath = dir / "assets.list";
  std::ifstream list(listPath);
  if (!list) {
    why = listPath.string() + " cannot be read";
    return false;
  }
  // Files gather here, and each early return drops them; assets_ is filled only at the end.
  std::map<QString, WebAsset> loaded;
  qint64 total = 0;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    if (!PlainRelativePath(line)) {
      why = listPath.string() + " lists a path that is not a plain relative path: " + line;
      return false;
    }
    const QString name = "/" + QString::fromStdString(line);
    const QByteArray mime = WebAssetMime(name);
    if (mime.isEmpty()) {
      why = listPath.string() + " lists a file of a type the page does not serve: " + line;
      return false;
    }
    if (loaded.size() >= kMaxFiles) {
      why = listPath.string() + " lists more than " + std::to_string(kMaxFiles) + " files";
      return false;
    }
    QFile file(QString::fromStdString((dir / line).string()));
    if (!file.open(QIODevice::ReadOnly)) {
      why = (dir / line).string() + " cannot be read: " + file.errorString().toStdString();
      return false;
    }
    // Checked before readAll, so an oversized file is never taken into memory. Both limits count:
    // with 14 MiB already loaded, a 3 MiB file is refused although it is under the 4 MiB limit for
    // one file.
    if (file.size() > kMaxFileBytes || total + file.size() > kMaxTotalBytes) {
      why = (dir / line).string() + " is larger than a page's file may be";
      return false;
    }
    WebAsset asset{file.readAll(), mime};
    total += asset.body.size();
    loaded[name] = std::move(asset);
  }
  if (loaded.find("/index.html") == loaded.end()) {
    why = listPath.string() + " does not list index.html";
    return false;
  }
  assets_ = std::move(loaded);
  return true;
}

// The pointer is into the map and stays valid until the next Load or the end of this object.
const WebAsset* WebAssets::Find(const QString& path) const {
  const auto it = assets_.find(path == "/" ? QStringLiteral("/index.html") : path);
  return it == assets_.end() ? nullptr : &it->second;
}

qint64 WebAssets::TotalBytes() const {
  qint64 total = 0;
  for (const auto& [name, asset] : assets_) total += asset.body.size();
  return total;
}

std::vector<std::filesystem::path> WebAssetCandidates(const std::filesystem::path& executableDir) {
  return {
      (executableDir / ".." / "share" / "kestrix-ain" / "web").lexically_normal(),
      (executableDir / ".." / "web" / "dist").lexically_normal(),  // build/app -> build/web/dist
  };
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The monitor page's files, as the build made them: the folder's `assets.list` names each file
// (one path a line, relative to the folder), and only those are ever served, from memory. A
// request's path is looked up in this list and never reaches the filesystem.
#include <QByteArray>
#include <QString>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct WebAsset {
  QByteArray body;
  QByteArray mime;  // e.g. "text/html; charset=utf-8"
};

class WebAssets {
 public:
  // Limits on what the build may list: a page is a handful of small files.
  static constexpr size_t kMaxFiles = 64;
  static constexpr qint64 kMaxFileBytes = 4 << 20;
  static constexpr qint64 kMaxTotalBytes = 16 << 20;

  // Reads the list in `dir` and every file it names. False with why (one sentence naming the
  // file) when the list is missing or names a file that is missing, too large, or not a plain
  // relative path of letters, digits, '.', '-', '_' and '/'; nothing is kept then.
  bool Load(const std::filesystem::path& dir, std::string& why);
  // The file a request's path names ("/" is "/index.html"); null when it is not listed.
  const WebAsset* Find(const QString& path) const;
  size_t Count() const { return assets_.size(); }
  qint64 TotalBytes() const;

 private:
  std::map<QString, WebAsset> assets_;  // by "/path"
};

// Where the program looks for the page's folder, in order: the install's
// (share/kestrix-ain/web beside bin/), then the build tree's (build/web/dist beside build/app).
std::vector<std::filesystem::path> WebAssetCandidates(const std::filesystem::path& executableDir);

// The MIME type the program serves a file as, by its extension; "" for one it does not serve.
QByteArray WebAssetMime(const QString& path);

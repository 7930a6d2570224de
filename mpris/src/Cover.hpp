// Cover art for the desktop: MPRIS wants a URI, the tags carry the image itself.
// The bridge writes it to a file of its own in the user's cache directory. Used
// on the bridge's thread only.
#pragma once

#include <memory>
#include <string>

#include "OrvoPlayback/PlayerCapabilities.hpp"

namespace OrvoPlayback::Mpris::detail {

class CoverCache {
  public:
    // `name`: the bridge's name element (letters, digits, '_' and '-' only).
    explicit CoverCache(const std::string& name);
    // The folder's name, once the bridge owns its bus name: with an instance
    // suffix each instance keeps its covers apart (name.instance<pid>).
    void rename(const std::string& name);
    ~CoverCache();
    CoverCache(const CoverCache&) = delete;
    CoverCache& operator=(const CoverCache&) = delete;

    // A file:// URI for `cover`, written if it is not yet; "" without a cover or
    // when it cannot be written. The file's name is made here from the image's
    // digest, never from the tags. The previous cover's file goes.
    std::string uriOf(const std::shared_ptr<const CoverArt>& cover);

  private:
    std::string home_;       // "" without a home
    std::string directory_;  // "" without a home
    std::shared_ptr<const CoverArt> cover_;
    std::string path_;
    std::string uri_;
};

}  // namespace OrvoPlayback::Mpris::detail

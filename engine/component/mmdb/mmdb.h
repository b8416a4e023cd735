// The engine's shared country and ASN readers, opened on first use from the
// home directory's files and reopened after a reload.
#pragma once

#include "engine/component/mmdb/reader.h"

#include <string>

namespace bk::component::mmdb {

// True when path opens as a MaxMind DB.
bool Verify(const std::string& path);

// Never null; a file that cannot be opened gives a reader with empty
// answers and its OpenError set (and an error line in the log).
IPReaderPtr IPInstance();
ASNReaderPtr ASNInstance();

// The next instance call opens the file again. Readers handed out earlier
// keep working on the old file until they are dropped.
void ReloadIP();
void ReloadASN();

}  // namespace bk::component::mmdb

// The host build's property store, "<root>/properties": what its readers share.
#pragma once

// A store past this size is no store (a phone's property area is far
// smaller; a sparse file can claim any size at no cost): nothing is read
// from it and nothing written to it.
constexpr long long kPropertyStoreMaxBytes = 1 << 20;

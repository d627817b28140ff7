#pragma once
// Editing the metadata text of a saved cone-beam part, for tests of what a damaged file does.
#include "data/ConeBeamDataLoader.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

namespace Kestrion::CT::TestParts
{
	inline std::string partOf(const SharedImageSet& set)
	{
		std::ostringstream part;
		EXPECT_EQ(ConeBeamDataLoader().save(&set, part, nullptr), 0);
		return part.str();
	}

	/// The cone-beam part with its metadata text edited; the rest of the part is kept.
	inline std::string withMetadata(const std::string& part, const std::function<std::string(std::string)>& edit)
	{
		std::int32_t c = 0, r = 0;
		std::memcpy(&c, part.data(), 4);
		std::memcpy(&r, part.data() + 4, 4);
		std::string text(size_t(r), '\0');
		uLongf length = uLongf(r);
		EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length, reinterpret_cast<const Bytef*>(part.data() + 8), uLong(c)), Z_OK);
		text = edit(text);
		uLongf packedLength = compressBound(uLong(text.size()));
		std::string packed(packedLength, '\0');
		EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedLength, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())), Z_OK);
		packed.resize(packedLength);
		std::string out(8, '\0');
		const std::int32_t lengths[2] = {std::int32_t(packed.size()), std::int32_t(text.size())};
		std::memcpy(out.data(), lengths, 8);
		return out + packed + part.substr(8 + size_t(c));
	}

	/// Replaces the value of the first parameter named `key` in a properties text.
	inline std::string withParam(const std::string& text, const std::string& key, const std::string& value)
	{
		const std::regex param("(name=\"" + key + "\" value=\")[^\"]*\"");
		EXPECT_TRUE(std::regex_search(text, param)) << key << " in\n" << text;
		return std::regex_replace(text, param, "$01" + value + "\"", std::regex_constants::format_first_only);
	}

	/// A data file of `host` (the file without its cone-beam part) and the part, with the single
	/// block's length set to what it now holds.
	inline std::string withPart(const std::string& host, const std::string& part)
	{
		std::string file = host + part;
		// The single block's length follows the file header (20 bytes) and the block's type and version.
		const std::uint64_t blockLength = file.size() - 36;
		std::memcpy(file.data() + 28, &blockLength, sizeof(blockLength));
		return file;
	}
}

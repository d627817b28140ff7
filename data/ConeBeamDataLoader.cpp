#include "data/ConeBeamDataLoader.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/SharedImageSet.h"

#include <zlib.h>

#include <bit>
#include <cstdint>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

namespace Kestrion::CT
{
	static_assert(std::endian::native == std::endian::little, "the block is written in host byte order");

	namespace
	{
		constexpr const char* kCategory = "CT.ConeBeamDataLoader";
		/// zlib expands by at most about 1032:1; a larger claimed text length is damage, not data,
		/// and must not make us allocate it.
		bool plausibleTextLength(std::int32_t textLength, std::int32_t compressedLength)
		{
			return textLength >= 0 && std::int64_t(textLength) <= 1100 * std::int64_t(compressedLength) + 64;
		}
		constexpr size_t kMatrixBytes = sizeof(double) * 16;

		int failure(const std::string& message)
		{
			Log::logLazy(Log::Error, kCategory, [&] { return message; });
			return 1;
		}

		const SharedImageSet* coneBeamSet(const Data* data)
		{
			const auto* set = dynamic_cast<const SharedImageSet*>(data);
			return set && Utils::isConeBeamData(*set) ? set : nullptr;
		}

		void writeInt(std::ostream& out, std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof(v)); }

		void writeMatrices(std::ostream& out, const ConeBeamGeometry::MatrixList& list)
		{
			writeInt(out, static_cast<std::int32_t>(list.size()));
			for (const auto& m : list)
				out.write(reinterpret_cast<const char*>(m.data()), kMatrixBytes);
		}

		/// Reads what remains of the block and hands it out piece by piece, never beyond its end.
		class Cursor
		{
		public:
			explicit Cursor(std::istream& in)
				: m_data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
			{
			}
			bool atEnd() const { return m_pos == m_data.size(); }
			bool readInt(std::int32_t& v) { return read(&v, sizeof(v)); }
			bool read(void* p, size_t n)
			{
				if (m_data.size() - m_pos < n)
					return false;
				std::copy_n(m_data.data() + m_pos, n, static_cast<char*>(p));
				m_pos += n;
				return true;
			}
			/// A count of items of `itemBytes` each that the rest of the block can hold.
			bool readCount(std::int32_t& count, size_t itemBytes)
			{
				return readInt(count) && count >= 0 && static_cast<size_t>(count) <= (m_data.size() - m_pos) / itemBytes;
			}
			bool readMatrices(ConeBeamGeometry::MatrixList& list)
			{
				std::int32_t n = 0;
				if (!readCount(n, kMatrixBytes))
					return false;
				list.resize(static_cast<size_t>(n));
				for (auto& m : list)
					read(m.data(), kMatrixBytes);
				return true;
			}

		private:
			std::string m_data;
			size_t m_pos = 0;
		};
	}

	std::unique_ptr<Data> ConeBeamDataLoader::loadInstance(unsigned type, unsigned version)
	{
		if ((type & ~unsigned(NotAllEqual | HasTimestamps)) != kBlockType || version == 0)
			return nullptr;
		auto set = Utils::makeConeBeamData();
		set->properties().removeParam("topDown");
		return set;
	}

	unsigned ConeBeamDataLoader::saveType(const Data* data)
	{
		const SharedImageSet* set = coneBeamSet(data);
		if (!set)
			return 0;
		return kBlockType | (set->hasTimestamps() ? unsigned(HasTimestamps) : 0u) | (set->allEqual() ? 0u : unsigned(NotAllEqual));
	}

	int ConeBeamDataLoader::save(const Data* data, std::ostream& out, Progress*)
	{
		const SharedImageSet* set = coneBeamSet(data);
		if (!set)
			return failure("Only cone-beam projection sets are saved as cone-beam blocks.");
		const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*set);
		Properties properties("ConeBeamData");
		metadata.configuration(&properties);
		const std::string text = PropertiesIO::saveToString(properties, 0, "");
		uLongf compressedLength = compressBound(static_cast<uLong>(text.size()));
		std::string compressed(compressedLength, '\0');
		if (compress(reinterpret_cast<Bytef*>(compressed.data()), &compressedLength, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) != Z_OK)
			return failure("The cone-beam metadata could not be compressed.");
		writeInt(out, static_cast<std::int32_t>(compressedLength));
		writeInt(out, static_cast<std::int32_t>(text.size()));
		out.write(compressed.data(), static_cast<std::streamsize>(compressedLength));
		if (out && metadata.usingLegacyGeometry())
		{
			const ConeBeamGeometry& g = metadata.geometry();
			writeMatrices(out, g.projectionMatrices);
			writeMatrices(out, g.modelMatrices);
			writeMatrices(out, g.frameIsoMatrices);
			if (g.useFramePars && g.framePars.frameCount() > 0)
				Log::logLazy(Log::Warning, kCategory, [] { return "The per-frame corrections of the legacy geometry are not saved with the data file."; });
		}
		return out ? 0 : failure("The cone-beam block could not be written.");
	}

	int ConeBeamDataLoader::load(unsigned version, Data* data, std::istream& in, Progress*)
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set || !Utils::isConeBeamData(*set) || version == 0)
			return failure("The cone-beam block has no projection set to load into.");
		Cursor cursor(in);
		std::int32_t compressedLength = 0, textLength = 0;
		if (!cursor.readCount(compressedLength, 1) || !cursor.readInt(textLength) || !plausibleTextLength(textLength, compressedLength))
			return failure("The cone-beam block is damaged: bad lengths.");
		std::string compressed(static_cast<size_t>(compressedLength), '\0');
		cursor.read(compressed.data(), compressed.size());
		std::string text(static_cast<size_t>(textLength), '\0');
		uLongf reported = static_cast<uLongf>(textLength);
		if (uncompress(reinterpret_cast<Bytef*>(text.data()), &reported, reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size())) != Z_OK ||
			reported != static_cast<uLongf>(textLength))
			return failure("The cone-beam block is damaged: the metadata does not uncompress.");
		auto properties = PropertiesIO::loadFromString(text, 0);
		if (!properties)
			return failure("The cone-beam block is damaged: the metadata cannot be read.");
		bool legacy = true;
		properties->param("usingLegacyGeometry", legacy);
		ConeBeamGeometry::MatrixList projections, models, motion;
		if (legacy)
		{
			if (!cursor.readMatrices(projections) || !cursor.readMatrices(models))
				return failure("The cone-beam block is damaged: bad matrix lists.");
			if (!cursor.atEnd() && !cursor.readMatrices(motion))
				return failure("The cone-beam block is damaged: bad motion list.");
		}
		// The part fills its block exactly; bytes left over mean a count or length was damaged.
		if (!cursor.atEnd())
			return failure("The cone-beam block is damaged: unexpected bytes after its end.");
		// Everything was read and checked; only now does the set change.
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*set);
		metadata.configure(properties.get());
		if (metadata.usingLegacyGeometry())
		{
			ConeBeamGeometry& g = metadata.geometry();
			g.projectionMatrices = std::move(projections);
			g.modelMatrices = std::move(models);
			g.frameIsoMatrices = std::move(motion);
		}
		return 0;
	}
}

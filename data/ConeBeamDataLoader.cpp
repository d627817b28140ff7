#include "data/ConeBeamDataLoader.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/StringUtils.h"
#include "host/core/UnconvertedValues.h"
#include "host/lib/SharedImageSet.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <istream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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
		/// The most metadata text a block may inflate to: some thousand bytes per frame for tens of
		/// thousands of frames. Its parsed tree costs several times the text, so a small block that
		/// claims more is refused before anything is inflated.
		constexpr std::int32_t kMaxTextLength = std::int32_t(16) << 20;
		constexpr size_t kMatrixBytes = sizeof(double) * 16;
		/// Text is inflated in steps of this size, so memory follows the text actually produced and
		/// never the length a block merely claims.
		constexpr size_t kInflateStep = size_t(1) << 16;

		/// The text of a zlib stream that must inflate to exactly `length` bytes; nothing otherwise.
		std::optional<std::string> inflateText(std::string_view compressed, size_t length)
		{
			z_stream z{};
			if (inflateInit(&z) != Z_OK)
				return std::nullopt;
			z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
			z.avail_in = static_cast<uInt>(compressed.size());
			std::string text;
			text.reserve(length);
			std::string step(kInflateStep, '\0');
			int status = Z_OK;
			while (status == Z_OK)
			{
				z.next_out = reinterpret_cast<Bytef*>(step.data());
				z.avail_out = static_cast<uInt>(step.size());
				status = inflate(&z, Z_NO_FLUSH);
				const size_t produced = step.size() - z.avail_out;
				if ((status != Z_OK && status != Z_STREAM_END) || produced > length - text.size())
				{
					status = Z_DATA_ERROR;
					break;
				}
				text.append(step.data(), produced);
			}
			inflateEnd(&z);
			if (status != Z_STREAM_END || text.size() != length)
				return std::nullopt;
			return text;
		}

		/// Why the generator list of a configuration would not load as saved, if it would not: a
		/// count that disagrees with the generator blocks, a generator that cannot be re-created, or
		/// a selection that names no generator. Loading such a list would lose generators silently.
		std::optional<std::string> generatorListDamage(const Properties& configuration)
		{
			size_t blocks = 0;
			for (const Properties* block : configuration.subPropertiesList())
				if (block->name().find("Generator") != std::string::npos)
					++blocks;
			std::int64_t declared = 0;
			if (configuration.hasParam("numGenerators") && !configuration.param("numGenerators", declared))
				return std::string("its generator count is not a number");
			if (declared < 0 || static_cast<std::uint64_t>(declared) != blocks)
				return "it declares " + std::to_string(declared) + " geometry generators but holds " + std::to_string(blocks);
			ConeBeamMetadata trial;
			trial.configure(&configuration);
			if (trial.generatorCount() != blocks)
				return "only " + std::to_string(trial.generatorCount()) + " of its " + std::to_string(blocks) + " geometry generators can be re-created";
			// A generator re-created with fewer stored geometries than the file holds (a count
			// that understates its list) would drop the rest without a word.
			Properties recreated;
			trial.configuration(&recreated);
			const auto storedGeometries = [](const Properties* block) {
				size_t n = 0;
				if (block)
					for (const Properties* entry : block->subPropertiesList())
						n += entry->name().rfind("storedGeometry-", 0) == 0 ? 1 : 0;
				return n;
			};
			for (const Properties* block : configuration.subPropertiesList())
				if (block->name().find("Generator") != std::string::npos)
					if (const size_t held = storedGeometries(block), kept = storedGeometries(recreated.subProperties(block->name())); kept != held)
						return "its generator '" + block->name() + "' holds " + std::to_string(held) + " stored geometries of which " + std::to_string(kept) + " can be re-created";
			const auto& selected = trial.p_selectedGenerator.value();
			const auto keys = trial.generatorKeys();
			if (selected && std::find(keys.begin(), keys.end(), *selected) == keys.end())
				return "its selected generator '" + *selected + "' is not among its generators";
			return std::nullopt;
		}

		/// The first frame whose geometry is not finite (a camera that could not be computed), or -1.
		int frameWithoutGeometry(const SharedImageSet& set)
		{
			for (int i = 0; i < set.size(); ++i)
			{
				const auto* source = SourceDataComponent::get(set, i);
				const auto* detector = DetectorDataComponent::get(set, i);
				if ((source && !source->p_locationSourceInDetectorSpace.value().allFinite()) || (detector && !detector->p_matrixWorldToDetector.value().allFinite()))
					return i;
			}
			return -1;
		}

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
			/// A length-prefixed run of bytes.
			bool readBytes(std::string& bytes)
			{
				std::int32_t n = 0;
				if (!readCount(n, 1))
					return false;
				bytes.resize(static_cast<size_t>(n));
				return read(bytes.data(), bytes.size());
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
		// Records whose camera could not be computed are NaN; saving them would store a geometry
		// that no longer exists anywhere as if it were one.
		if (!metadata.usingLegacyGeometry())
			if (const int frame = frameWithoutGeometry(*set); frame >= 0)
				return failure("Frame " + std::to_string(frame) + " of '" + set->name() + "' has no valid geometry (its camera could not be computed); the set is not saved.");
		Properties properties("ConeBeamData");
		metadata.configuration(&properties);
		// The reader's own check: a list it would refuse or load short is never written.
		if (const auto message = generatorListDamage(properties))
			return failure("The geometry of '" + set->name() + "' cannot be saved: " + *message + "; the set is not saved.");
		if (const auto message = ConeBeamMetadata::unbackedListCount(properties))
			return failure("The geometry of '" + set->name() + "' cannot be saved: " + *message + "; the set is not saved.");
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
			// Written only when there are corrections, so that every other block keeps the layout
			// that readers without this part understand.
			if (!g.framePars.isEmpty())
			{
				const std::string corrections = g.framePars.toBytes();
				writeInt(out, static_cast<std::int32_t>(corrections.size()));
				out.write(corrections.data(), static_cast<std::streamsize>(corrections.size()));
			}
			if (g.framePars.hasTracking())
				Log::logLazy(Log::Warning, kCategory, [] { return "The tracking sequences of the per-frame corrections are not saved with the data file."; });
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
		if (textLength > kMaxTextLength)
			return failure("The cone-beam block's metadata text of " + std::to_string(textLength) + " bytes exceeds the " + std::to_string(kMaxTextLength >> 20) +
				" MiB a block may hold; the block is not read.");
		std::string compressed(static_cast<size_t>(compressedLength), '\0');
		cursor.read(compressed.data(), compressed.size());
		const auto text = inflateText(compressed, static_cast<size_t>(textLength));
		if (!text)
			return failure("The cone-beam block is damaged: the metadata does not uncompress.");
		auto properties = PropertiesIO::loadFromString(*text, 0);
		if (!properties)
			return failure("The cone-beam block is damaged: the metadata cannot be read.");
		if (const auto message = ConeBeamMetadata::unbackedListCount(*properties))
			return failure("The cone-beam block is damaged: " + *message + ".");
		if (const auto message = generatorListDamage(*properties))
			return failure("The cone-beam block is damaged: " + *message + ".");
		bool legacy = true;
		properties->param("usingLegacyGeometry", legacy);
		ConeBeamGeometry::MatrixList projections, models, motion;
		ConeBeamFramePars corrections;
		bool hasCorrections = false;
		if (legacy)
		{
			if (!cursor.readMatrices(projections) || !cursor.readMatrices(models))
				return failure("The cone-beam block is damaged: bad matrix lists.");
			if (!cursor.atEnd() && !cursor.readMatrices(motion))
				return failure("The cone-beam block is damaged: bad motion list.");
			std::string bytes;
			if (!cursor.atEnd() && !(cursor.readBytes(bytes) && corrections.fromBytes(bytes)))
				return failure("The cone-beam block is damaged: bad per-frame corrections.");
			hasCorrections = !bytes.empty();
		}
		// The part fills its block exactly; bytes left over mean a count or length was damaged.
		if (!cursor.atEnd())
			return failure("The cone-beam block is damaged: unexpected bytes after its end.");
		// Everything was read and checked; only now does the set change.
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*set);
		// A generator that cannot give a frame what was saved for it (a stored geometry the frame
		// names is missing) falls back to a stand-in with an error; loaded, the set would be saved
		// again with the stand-in, so the block is refused with that error.
		std::mutex generatorMutex;
		std::string generatorError;
		const int sink = Log::addSink([&](const Log::Entry& e) {
			std::lock_guard lock(generatorMutex);
			if (e.level >= Log::Error && e.category == "CT.GeometryGenerator" && generatorError.empty())
				generatorError = e.message;
		});
		PropertiesDetail::UnconvertedValues unconverted;
		metadata.configure(properties.get());
		Log::removeSink(sink);
		if (!generatorError.empty())
			return failure("The cone-beam block is damaged: its geometry is not what was saved (" + generatorError + ")");
		// A stored value that does not read would leave the default in its place: a geometry
		// that was never saved, passed on as the file's.
		if (!unconverted.values().empty())
		{
			const auto& [key, text] = unconverted.values().front();
			return failure("The cone-beam block is damaged: the stored value '" + String::printable(text, 64) + "' of '" + String::printable(key, 64) +
				"' does not convert to its type.");
		}
		if (metadata.usingLegacyGeometry())
		{
			ConeBeamGeometry& g = metadata.geometry();
			g.projectionMatrices = std::move(projections);
			g.modelMatrices = std::move(models);
			g.frameIsoMatrices = std::move(motion);
			if (hasCorrections)
				g.framePars = std::move(corrections);
		}
		return 0;
	}
}

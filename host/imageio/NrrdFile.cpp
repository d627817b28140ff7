#include "host/imageio/NrrdFile.h"

#include "host/core/AtomicFile.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/WriteTask.h"
#include "host/lib/FrameAllocation.h"
#include "host/lib/SharedImageSet.h"

#include <teem/nrrd.h>
#include <zlib.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Kestrion
{
	namespace
	{
		constexpr const char* kShiftKey = "kestrion_shift";
		constexpr const char* kScaleKey = "kestrion_scale";
		constexpr const char* kModalityKey = "kestrion_modality";

		/// Teem keeps its error messages in process-wide state.
		std::mutex& teemMutex()
		{
			static std::mutex m;
			return m;
		}

		bool fail(std::string* error, std::string message)
		{
			if (error)
				*error = std::move(message);
			return false;
		}

		/// The innermost of Teem's accumulated error messages, which names the actual problem (the
		/// outer ones only say which call failed); the messages are cleared.
		std::string teemError()
		{
			char* text = biffGetDone(NRRD);
			std::string all = text ? text : "";
			std::free(text);
			std::string last;
			size_t begin = 0;
			while (begin < all.size())
			{
				size_t end = all.find('\n', begin);
				if (end == std::string::npos)
					end = all.size();
				if (end > begin)
					last = all.substr(begin, end - begin);
				begin = end + 1;
			}
			// "[nrrd] function: message" -> "message".
			if (last.rfind("[nrrd] ", 0) == 0)
				last.erase(0, 7);
			if (const size_t colon = last.find(": "); colon != std::string::npos && last.find(' ') > colon)
				last.erase(0, colon + 2);
			return last.empty() ? "the NRRD library reported an unknown error" : last;
		}

		struct NrrdDeleter
		{
			bool ownsData = true;
			void operator()(Nrrd* n) const
			{
				if (ownsData)
					nrrdNuke(n);
				else
					nrrdNix(n);
			}
		};
		using NrrdPtr = std::unique_ptr<Nrrd, NrrdDeleter>;

		struct IoStateDeleter
		{
			void operator()(NrrdIoState* s) const { nrrdIoStateNix(s); }
		};
		using IoStatePtr = std::unique_ptr<NrrdIoState, IoStateDeleter>;

		/// The element types both sides know; Teem's 64-bit integers and blocks have no pixel type.
		constexpr std::pair<PixelType, int> kTypes[] = {{PixelType::Byte, nrrdTypeChar}, {PixelType::UByte, nrrdTypeUChar}, {PixelType::Short, nrrdTypeShort},
			{PixelType::UShort, nrrdTypeUShort}, {PixelType::Int, nrrdTypeInt}, {PixelType::UInt, nrrdTypeUInt}, {PixelType::Float, nrrdTypeFloat},
			{PixelType::Double, nrrdTypeDouble}};

		std::optional<int> teemType(PixelType type)
		{
			for (const auto& [pixel, teem] : kTypes)
				if (pixel == type)
					return teem;
			return std::nullopt;
		}

		std::optional<PixelType> pixelTypeOfTeem(int type)
		{
			for (const auto& [pixel, teem] : kTypes)
				if (teem == type)
					return pixel;
			return std::nullopt;
		}

		std::string formatDouble(double v)
		{
			char buffer[64];
			std::snprintf(buffer, sizeof(buffer), "%.17g", v);
			return buffer;
		}

		std::optional<double> parseDouble(const char* text)
		{
			if (!text)
				return std::nullopt;
			const char* end = text + std::strlen(text);
			double v = 0.0;
			const auto r = std::from_chars(text, end, v);
			if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v))
				return std::nullopt;
			return v;
		}

		/// A key/value pair of the file, if present.
		std::optional<std::string> keyValue(const Nrrd* n, const char* key)
		{
			char* value = nrrdKeyValueGet(n, key);
			if (!value)
				return std::nullopt;
			std::string s = value;
			if (!nrrdStateKeyValueReturnInternalPointers)
				std::free(value);
			return s;
		}

		// --- writing

		/// Whether the frames agree in everything but, where `spacingElsewhere`, their pixel spacing.
		bool framesAlike(const SharedImageSet& set, bool spacingElsewhere)
		{
			if (set.allEqual())
				return true;
			if (!spacingElsewhere)
				return false;
			ImageDescriptor first = set.get(0)->descriptor();
			for (int f = 1; f < set.size(); ++f)
			{
				ImageDescriptor d = set.get(f)->descriptor();
				d.spacing = first.spacing;
				if (!(d == first))
					return false;
			}
			return true;
		}

		/// Every frame's pixels are on the CPU.
		bool framesInMemory(const SharedImageSet& set, std::string* error)
		{
			for (int f = 0; f < set.size(); ++f)
				if (!set.mem(f))
					return fail(error, "frame " + std::to_string(f) + " has no CPU copy");
			return true;
		}

		using Fields = std::vector<std::pair<std::string, std::string>>;

		bool ownKey(std::string_view key) { return key == kShiftKey || key == kScaleKey || key == kModalityKey; }

		/// Why a field cannot go into a header, or nothing.
		std::optional<std::string> fieldProblem(const std::string& key, const std::string& value)
		{
			const auto oneLine = [](const std::string& text) { return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }); };
			if (key.empty() || !oneLine(key) || key.find(":=") != std::string::npos || ownKey(key))
				return "the header field '" + key + "' cannot be written: its key is empty, spans lines, holds ':=' or is one of the writer's own";
			if (!oneLine(value))
				return "the header field '" + key + "' cannot be written: its value spans lines";
			return std::nullopt;
		}

		/// The header Teem writes for the set, with the blank line that ends it.
		bool nrrdHeader(const SharedImageSet& set, const ImageDescriptor& first, int type, const void* data, const Fields& fields, std::string& header, std::string* error)
		{
			std::vector<size_t> sizes;
			std::vector<int> kinds;
			const bool channels = first.channels > 1, volume = first.slices > 1, stack = set.size() > 1;
			if (channels)
				sizes.push_back(size_t(first.channels)), kinds.push_back(nrrdKindVector);
			const int firstSpatial = int(sizes.size());
			const int spatialCount = volume ? 3 : 2;
			for (int k = 0; k < spatialCount; ++k)
				sizes.push_back(size_t(first.dimensions()[k])), kinds.push_back(nrrdKindSpace);
			if (stack)
				sizes.push_back(size_t(set.size())), kinds.push_back(nrrdKindList);

			std::lock_guard lock(teemMutex());
			// Teem wants a data pointer, but reads nothing through it when told to skip the data:
			// the pixels are written from the frames themselves, block by block.
			NrrdPtr n(nrrdNew(), NrrdDeleter{false});
			if (nrrdWrap_nva(n.get(), const_cast<void*>(data), type, unsigned(sizes.size()), sizes.data()))
				return fail(error, teemError());
			if (nrrdSpaceSet(n.get(), nrrdSpaceLeftPosteriorSuperior))
				return fail(error, teemError());

			// Directions and origin of pixel indices: world = M * pixelToImage * pixel.
			const Eigen::Matrix4d pixelToWorld = set.get(0)->matrixToWorld() * first.pixelToImageMatrix();
			for (unsigned a = 0; a < sizes.size(); ++a)
			{
				n->axis[a].kind = kinds[a];
				const int k = int(a) - firstSpatial;
				for (unsigned c = 0; c < NRRD_SPACE_DIM_MAX; ++c)
					n->axis[a].spaceDirection[c] = (k >= 0 && k < spatialCount && c < 3) ? pixelToWorld(int(c), k) : AIR_NAN;
			}
			const Eigen::Vector3d origin = pixelToWorld.col(3).head<3>();
			if (nrrdSpaceOriginSet(n.get(), origin.data()))
				return fail(error, teemError());
			if (!set.name().empty())
				n->content = airStrdup(set.name().c_str());
			if (nrrdKeyValueAdd(n.get(), kShiftKey, formatDouble(first.shift).c_str()) || nrrdKeyValueAdd(n.get(), kScaleKey, formatDouble(first.scale).c_str()) ||
				nrrdKeyValueAdd(n.get(), kModalityKey, std::to_string(int(set.modality())).c_str()))
				return fail(error, teemError());
			for (const auto& [key, value] : fields)
			{
				if (const auto problem = fieldProblem(key, value))
					return fail(error, *problem);
				if (nrrdKeyValueAdd(n.get(), key.c_str(), value.c_str()))
					return fail(error, teemError());
			}

			IoStatePtr io(nrrdIoStateNew());
			io->format = nrrdFormatNRRD;
			io->encoding = nrrdEncodingRaw;
			io->skipData = AIR_TRUE;
			char* text = nullptr;
			if (nrrdStringWrite(&text, n.get(), io.get()))
				return fail(error, teemError());
			header = text ? text : "";
			std::free(text);
			// Without its data Teem leaves out the blank line between header and data.
			header += '\n';
			return true;
		}

		bool writeNrrd(const std::string& path, const SharedImageSet& set, std::string* error, bool spacingElsewhere, Progress* progress, const Fields& fields)
		{
			if (set.empty())
				return fail(error, "the image set has no frames");
			if (!framesAlike(set, spacingElsewhere))
				return fail(error, "the frames differ in size, pixel type or intensity mapping");
			const ImageDescriptor first = set.get(0)->descriptor();
			if (!first.isValid())
				return fail(error, "frame 0 has no valid contents");
			const bool halfFloat = first.pixelType == PixelType::HFloat;
			const PixelType stored = halfFloat ? PixelType::Float : first.pixelType;
			const auto type = teemType(stored);
			if (!type)
				return fail(error, "pixel type " + std::string(pixelTypeName(first.pixelType)) + " cannot be written to NRRD");

			WriteTask task(progress, "Writing " + std::filesystem::path(path).filename().string());
			if (!framesInMemory(set, error))
				return false;
			if (task.cancelled())
				return fail(error, "cancelled");
			std::string header;
			if (!nrrdHeader(set, first, *type, set.mem(0)->rawData(), fields, header, error))
				return false;
			// The pixels go out straight from the frames; half floats (exactly representable as
			// float) are converted one frame at a time, so that the file never costs a copy of the set.
			const std::int64_t elements = first.elementCount();
			std::vector<float> converted;
			if (halfFloat)
			{
				try
				{
					converted.resize(size_t(elements));
				}
				catch (const std::bad_alloc&)
				{
					return fail(error, "not enough memory to write the image set");
				}
			}
			const std::uint64_t frameBytes = halfFloat ? std::uint64_t(elements) * sizeof(float) : std::uint64_t(first.byteSize());
			FilePieces pieces{size_t(set.size()) + 1, header.size() + frameBytes * std::uint64_t(set.size()), [&](size_t k) -> std::string_view {
				if (k == 0)
					return header;
				const MemImage& mem = *set.mem(int(k) - 1);
				if (!halfFloat)
					return {static_cast<const char*>(mem.rawData()), size_t(mem.descriptor().byteSize())};
				for (std::int64_t i = 0; i < elements; ++i)
					converted[size_t(i)] = float(mem.valueAt(i));
				return {reinterpret_cast<const char*>(converted.data()), converted.size() * sizeof(float)};
			}};
			return writeFileAtomically(path, pieces, error, task.callback());
		}

		// --- reading

		/// Where the attached data begins: after the blank line that ends the header.
		std::optional<std::uint64_t> headerLength(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			std::string head(std::size_t(1) << 20, '\0');
			in.read(head.data(), std::streamsize(head.size()));
			head.resize(size_t(in.gcount()));
			const size_t lf = head.find("\n\n");
			const size_t crlf = head.find("\r\n\r\n");
			if (lf == std::string::npos && crlf == std::string::npos)
				return std::nullopt;
			if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
				return crlf + 4;
			return lf + 2;
		}

		/// Product of the sizes times the element size; nothing on overflow.
		std::optional<std::uint64_t> dataBytes(const Nrrd* n)
		{
			std::uint64_t bytes = nrrdTypeSize[n->type];
			for (unsigned a = 0; a < n->dim; ++a)
			{
				const std::uint64_t s = n->axis[a].size;
				if (s == 0 || bytes > std::numeric_limits<std::uint64_t>::max() / s)
					return std::nullopt;
				bytes *= s;
			}
			return bytes;
		}

		/// Inflates the gzip data after the header once, straight into `targets` (filled in order,
		/// `expected` bytes in all): true when it is one complete stream of exactly that size.
		/// Teem's own reader would inflate into a buffer of its own and leaks its stream state on
		/// damaged data, so gzip data never reaches it.
		bool inflateInto(const std::string& path, std::uint64_t offset, std::uint64_t expected, const std::vector<std::span<unsigned char>>& targets, std::string* error)
		{
			std::ifstream in(path, std::ios::binary);
			in.seekg(std::streamoff(offset));
			z_stream z{};
			if (inflateInit2(&z, 15 + 32) != Z_OK)
				return fail(error, "the gzip decoder could not be started");
			std::vector<unsigned char> input(1 << 16), overflow(1 << 12);
			std::uint64_t produced = 0;
			size_t target = 0, filled = 0;
			int result = Z_OK;
			while (result != Z_STREAM_END)
			{
				if (z.avail_in == 0)
				{
					in.read(reinterpret_cast<char*>(input.data()), std::streamsize(input.size()));
					z.next_in = input.data();
					z.avail_in = uInt(in.gcount());
					if (z.avail_in == 0)
						break;
				}
				while (target < targets.size() && filled == targets[target].size())
					++target, filled = 0;
				// Past the last target the output goes to a small scratch buffer: any byte there is too many.
				const bool past = target == targets.size();
				unsigned char* out = past ? overflow.data() : targets[target].data() + filled;
				const size_t room = past ? overflow.size() : std::min<size_t>(targets[target].size() - filled, size_t(1) << 30);
				z.next_out = out;
				z.avail_out = uInt(room);
				result = inflate(&z, Z_NO_FLUSH);
				const size_t n = room - z.avail_out;
				produced += n;
				filled += past ? 0 : n;
				if ((result != Z_OK && result != Z_STREAM_END) || produced > expected)
					break;
			}
			inflateEnd(&z);
			if (produced > expected)
				return fail(error, "the header's sizes disagree with the data: the gzip data holds more than the " + std::to_string(expected) + " bytes they need");
			if (result != Z_STREAM_END)
				return fail(error, "the gzip data is damaged or truncated (" + std::to_string(produced) + " of " + std::to_string(expected) + " bytes decoded)");
			if (produced != expected)
				return fail(error, "the header's sizes disagree with the data: the gzip data holds " + std::to_string(produced) + " bytes, they need " + std::to_string(expected));
			return true;
		}

		/// Reads the raw data after the header straight into `targets` (filled in order, as much as
		/// they hold), a few parts at once: one thread copying from the page cache and faulting in
		/// the frames' fresh pages reaches a fraction of the rate the memory takes them at. False
		/// with the reason when the file cannot be read or ends before the targets are full.
		bool readRawInto(const std::string& path, std::uint64_t offset, const std::vector<std::span<unsigned char>>& targets, std::string* error)
		{
			InputFile file;
			if (!file.open(path, error))
				return false;
			struct Part
			{
				unsigned char* p;
				size_t n;
				std::uint64_t at;
			};
			// Parts of a few MiB: small enough to share a frame between threads, large enough
			// that a read costs its copy alone.
			constexpr size_t kPart = size_t(4) << 20;
			std::vector<Part> parts;
			std::uint64_t at = offset;
			for (const auto& t : targets)
				for (size_t done = 0; done < t.size(); done += kPart)
				{
					const size_t n = std::min(kPart, t.size() - done);
					parts.push_back({t.data() + done, n, at});
					at += n;
				}
			std::atomic<size_t> next = 0;
			std::atomic<bool> failed = false;
			std::mutex reasonMutex;
			std::string reason;
			const auto work = [&] {
				for (size_t k = next++; k < parts.size() && !failed.load(std::memory_order_relaxed); k = next++)
				{
					size_t got = 0;
					std::string why;
					if (file.readAt(parts[k].p, parts[k].n, parts[k].at, got, &why) && got == parts[k].n)
						continue;
					std::lock_guard lock(reasonMutex);
					if (reason.empty())
						reason = why.empty() ? "the file is truncated" : "the data cannot be read: " + why;
					failed = true;
				}
			};
			// Beyond a few threads the copies stop gaining.
			constexpr size_t kThreads = 4;
			const size_t threads = std::min({kThreads, parts.size(), size_t(std::max(1u, std::thread::hardware_concurrency()))});
			std::vector<std::thread> helpers;
			for (size_t i = 1; i < threads; ++i)
			{
				try
				{
					helpers.emplace_back(work);
				}
				catch (const std::system_error&)
				{
					// Fewer threads read the same parts.
					break;
				}
			}
			work();
			for (auto& helper : helpers)
				helper.join();
			return !failed || fail(error, reason);
		}

		/// At most this many header lines are handed to the NRRD library, whose key/value list
		/// grows by a search through every key before it (quadratic in their number).
		constexpr size_t kMaxHeaderLines = 4096;
		/// Frames of a list axis read in any case, and the pixel bytes per frame beyond them: a
		/// frame's bookkeeping costs about a kilobyte.
		constexpr size_t kMaxTinyFrames = 65536;
		constexpr std::uint64_t kFrameBookkeeping = 1024;

		/// Refuses a header the NRRD library should never see: one that does not end within the
		/// first MiB, or one of more lines than stated above.
		bool checkHeaderText(const std::string& path, std::string* error)
		{
			const auto length = headerLength(path);
			if (!length)
				return fail(error, "the header does not end in a blank line within its first MiB");
			std::ifstream in(path, std::ios::binary);
			std::string head(size_t(*length), '\0');
			in.read(head.data(), std::streamsize(head.size()));
			const size_t lines = size_t(std::count(head.begin(), head.end(), '\n'));
			if (lines > kMaxHeaderLines)
				return fail(error, "the header holds " + std::to_string(lines) + " lines, more than the " + std::to_string(kMaxHeaderLines) + " read");
			// The library leaks on some headers it refuses (a magic line with more after it, a
			// per-axis field before the dimension it needs): those are refused here instead.
			std::string_view magic = std::string_view(head).substr(0, head.find('\n'));
			if (magic.ends_with('\r'))
				magic.remove_suffix(1);
			if (magic.size() != 8 || magic.substr(0, 7) != "NRRD000" || magic[7] < '1' || magic[7] > '5')
				return fail(error, "the first line is not an NRRD magic (NRRD0001 to NRRD0005)");
			static constexpr std::string_view kPerAxis[] = {"sizes", "spacings", "thicknesses", "axis mins", "axismins", "axis maxs", "axismaxs", "centers",
				"centerings", "labels", "units", "kinds", "space directions"};
			std::string_view rest(head);
			bool dimension = false;
			for (size_t lineNumber = 1; !rest.empty() && !dimension; ++lineNumber)
			{
				const size_t end = rest.find('\n');
				std::string_view line = rest.substr(0, end);
				rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
				const size_t field = line.find(": "), key = line.find(":=");
				if (lineNumber == 1 || line.starts_with('#') || field == std::string_view::npos || (key != std::string_view::npos && key < field))
					continue;
				const std::string_view name = line.substr(0, field);
				if (name == "dimension")
					dimension = true;
				else if (std::find(std::begin(kPerAxis), std::end(kPerAxis), name) != std::end(kPerAxis))
					return fail(error, "the header gives the " + std::string(name) + " of the axes before their number (the dimension)");
			}
			return true;
		}

		/// The header of a file, read by the NRRD library without the data.
		struct Header
		{
			NrrdPtr nrrd;
			IoStatePtr io;
			std::uint64_t offset = 0;
			std::uint64_t bytes = 0;
		};

		/// Reads the header alone and checks it against the file before pixels are allocated.
		bool checkHeader(const std::string& path, Header& h, std::string* error)
		{
			if (!checkHeaderText(path, error))
				return false;
			h.nrrd = NrrdPtr(nrrdNew());
			h.io = IoStatePtr(nrrdIoStateNew());
			Nrrd* const n = h.nrrd.get();
			NrrdIoState* const io = h.io.get();
			io->skipData = AIR_TRUE;
			if (nrrdLoad(n, path.c_str(), io))
				return fail(error, teemError());
			if (io->format != nrrdFormatNRRD)
				return fail(error, "not an NRRD file");
			if (io->dataFNArr && io->dataFNArr->len > 0)
				return fail(error, "the pixel data is in a separate file; only NRRD files with attached data are read");
			if (!pixelTypeOfTeem(n->type))
				return fail(error, "pixel type " + std::string(airEnumStr(nrrdType, n->type)) + " is not supported");
			const auto bytes = dataBytes(n);
			if (!bytes)
				return fail(error, "the header's sizes give no representable data size");
			std::error_code ec;
			const std::uint64_t fileSize = std::filesystem::file_size(path, ec);
			const auto header = headerLength(path);
			if (ec || !header || *header > fileSize)
				return fail(error, "the header does not end in a blank line before the data");
			const std::uint64_t available = fileSize - *header;
			const std::string sizes = [&] {
				std::string s;
				for (unsigned a = 0; a < n->dim; ++a)
				{
					if (a)
						s += ' ';
					s += std::to_string(n->axis[a].size);
				}
				return s;
			}();
			if (io->byteSkip != 0 || io->lineSkip != 0)
				return fail(error, "byte or line skips are not supported with attached data");
			h.offset = *header;
			h.bytes = *bytes;
			if (io->encoding == nrrdEncodingRaw)
			{
				if (available < *bytes)
					return fail(error, "the file is truncated: the header's sizes (" + sizes + ") need " + std::to_string(*bytes) + " bytes of pixel data, the file holds " +
						std::to_string(available));
				if (available > *bytes)
					return fail(error, "the header's sizes (" + sizes + ") disagree with the data: they need " + std::to_string(*bytes) + " bytes of pixel data, the file holds " +
						std::to_string(available));
			}
			else if (io->encoding == nrrdEncodingGzip || io->encoding == nrrdEncodingAscii || io->encoding == nrrdEncodingHex)
			{
				// No encoding read here expands a byte into more than about a thousand (deflate's
				// limit is 1032), so larger claims are refused unread.
				constexpr std::uint64_t kMaxExpansion = 1100;
				if (available == 0 || *bytes / kMaxExpansion > available)
					return fail(error, "the header's sizes (" + sizes + ") need " + std::to_string(*bytes) + " bytes of pixel data, more than the " + std::to_string(available) +
						" bytes of " + io->encoding->name + " data can hold");
			}
			else
				return fail(error, std::string("the encoding ") + io->encoding->name + " is not supported (raw, gzip, ascii and hex are)");
			return true;
		}

		struct Axes
		{
			int channelAxis = -1;
			int frameAxis = -1;
			std::vector<int> spatial;
		};

		bool isSpatialAxis(const Nrrd* n, unsigned a)
		{
			if (n->spaceDim == 0)
				return false;
			for (unsigned c = 0; c < n->spaceDim; ++c)
				if (!std::isfinite(n->axis[a].spaceDirection[c]))
					return false;
			return true;
		}

		std::optional<Axes> classifyAxes(const Nrrd* n, std::string* error)
		{
			Axes axes;
			const int dim = int(n->dim);
			if (n->spaceDim > 0)
			{
				for (int a = 0; a < dim; ++a)
					if (isSpatialAxis(n, unsigned(a)))
						axes.spatial.push_back(a);
				if (axes.spatial.empty())
					return fail(error, "no axis has a space direction"), std::nullopt;
				const int s0 = axes.spatial.front(), s1 = axes.spatial.back();
				if (s1 - s0 + 1 != int(axes.spatial.size()) || s0 > 1 || dim - 1 - s1 > 1)
					return fail(error, "the axes without space direction must be one channel axis before the spatial axes and one frame axis after them"), std::nullopt;
				axes.channelAxis = s0 == 1 ? 0 : -1;
				axes.frameAxis = s1 < dim - 1 ? dim - 1 : -1;
			}
			else
			{
				int begin = 0, end = dim;
				const int firstKind = n->axis[0].kind;
				if (dim >= 2 && firstKind != nrrdKindUnknown && !nrrdKindIsDomain(firstKind))
					axes.channelAxis = 0, begin = 1;
				const int lastKind = n->axis[dim - 1].kind;
				if (end - begin >= 2 && (lastKind == nrrdKindList || lastKind == nrrdKindTime))
					axes.frameAxis = dim - 1, end = dim - 1;
				for (int a = begin; a < end; ++a)
					axes.spatial.push_back(a);
			}
			if (axes.spatial.size() > 3)
				return fail(error, "more than three spatial axes"), std::nullopt;
			return axes;
		}

		/// Pixel-to-world placement from space directions and origin (LPS), or from spacings.
		bool placement(const Nrrd* n, const Axes& axes, ImageDescriptor& d, Eigen::Matrix4d& matrixToWorld, std::string* error)
		{
			Eigen::Matrix3d directions = Eigen::Matrix3d::Zero();
			Eigen::Vector3d origin = Eigen::Vector3d::Zero();
			if (n->spaceDim > 0)
			{
				if (n->spaceDim > 3)
					return fail(error, "space dimension " + std::to_string(n->spaceDim) + " is not supported");
				for (size_t k = 0; k < axes.spatial.size(); ++k)
					for (unsigned c = 0; c < n->spaceDim; ++c)
						directions(int(c), int(k)) = n->axis[axes.spatial[k]].spaceDirection[c];
				for (unsigned c = 0; c < n->spaceDim; ++c)
					origin[int(c)] = std::isfinite(n->spaceOrigin[c]) ? n->spaceOrigin[c] : 0.0;
				// RAS and LPS differ in the signs of the first two axes.
				if (n->space == nrrdSpaceRightAnteriorSuperior)
				{
					directions.topRows<2>() *= -1.0;
					origin.head<2>() *= -1.0;
				}
			}
			else
				for (size_t k = 0; k < axes.spatial.size(); ++k)
				{
					const double s = n->axis[axes.spatial[k]].spacing;
					directions(int(k), int(k)) = std::isfinite(s) && s > 0.0 ? s : 1.0;
				}

			Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
			for (size_t k = 0; k < axes.spatial.size(); ++k)
			{
				const double s = directions.col(int(k)).norm();
				if (!(s > 0.0) || !std::isfinite(s))
					return fail(error, "the space direction of axis " + std::to_string(axes.spatial[k]) + " is degenerate");
				d.spacing[int(k)] = s;
				rotation.col(int(k)) = directions.col(int(k)) / s;
			}
			// Axes the file does not place (the slice axis of a 2-D image) stand perpendicular to
			// the others, in the right-handed sense.
			if (axes.spatial.size() == 1)
				rotation.col(1) = rotation.col(0).unitOrthogonal();
			if (axes.spatial.size() <= 2)
				rotation.col(2) = rotation.col(0).cross(rotation.col(1)).normalized();
			const double det = rotation.determinant();
			if (!std::isfinite(det) || std::abs(det) < 1e-9)
				return fail(error, "the space directions are linearly dependent");
			const Eigen::Vector3d firstPixel = d.pixelToImage(Eigen::Vector3d::Zero());
			matrixToWorld.setIdentity();
			matrixToWorld.topLeftCorner<3, 3>() = rotation;
			matrixToWorld.topRightCorner<3, 1>() = origin - rotation * firstPixel;
			return true;
		}

		std::unique_ptr<SharedImageSet> readNrrd(const std::string& path, std::string* error, Fields* fields)
		{
			std::lock_guard lock(teemMutex());
			Header header;
			if (!checkHeader(path, header, error))
				return nullptr;
			NrrdPtr& n = header.nrrd;
			const auto axes = classifyAxes(n.get(), error);
			if (!axes)
				return nullptr;

			ImageDescriptor d;
			d.pixelType = *pixelTypeOfTeem(n->type);
			d.channels = axes->channelAxis >= 0 ? int(n->axis[axes->channelAxis].size) : 1;
			Eigen::Vector3i dims(1, 1, 1);
			for (size_t k = 0; k < axes->spatial.size(); ++k)
			{
				const size_t s = n->axis[axes->spatial[k]].size;
				if (s > size_t(std::numeric_limits<int>::max()))
					return fail(error, "axis " + std::to_string(axes->spatial[k]) + " is too long"), nullptr;
				dims[int(k)] = int(s);
			}
			d.setDimensions(dims);
			const size_t frames = axes->frameAxis >= 0 ? n->axis[axes->frameAxis].size : 1;
			if (const auto shift = keyValue(n.get(), kShiftKey))
			{
				const auto v = parseDouble(shift->c_str());
				if (!v)
					return fail(error, std::string(kShiftKey) + " is not a finite number: " + *shift), nullptr;
				d.shift = *v;
			}
			if (const auto scale = keyValue(n.get(), kScaleKey))
			{
				const auto v = parseDouble(scale->c_str());
				if (!v || *v == 0.0)
					return fail(error, std::string(kScaleKey) + " is not a finite non-zero number: " + *scale), nullptr;
				d.scale = *v;
			}
			Eigen::Matrix4d matrixToWorld;
			if (!placement(n.get(), *axes, d, matrixToWorld, error))
				return nullptr;
			if (!d.isValid() || frames > size_t(std::numeric_limits<int>::max()))
				return fail(error, "the image size " + d.toString() + " is not valid"), nullptr;

			auto set = std::make_unique<SharedImageSet>();
			if (const auto modality = keyValue(n.get(), kModalityKey))
			{
				const auto v = parseDouble(modality->c_str());
				if (!v || *v < 0 || *v > 6 || *v != std::floor(*v))
					return fail(error, std::string(kModalityKey) + " is not a modality code: " + *modality), nullptr;
				set->setModality(static_cast<Data::Modality>(int(*v)));
			}
			if (n->content)
				set->setName(n->content);
			if (fields)
				for (unsigned k = 0; k < nrrdKeyValueSize(n.get()); ++k)
				{
					char* key = nullptr;
					char* value = nullptr;
					nrrdKeyValueIndex(n.get(), &key, &value, k);
					if (key && value && !ownKey(key))
						fields->emplace_back(key, value);
					if (!nrrdStateKeyValueReturnInternalPointers)
						std::free(key), std::free(value);
				}
			const size_t frameBytes = size_t(d.byteSize());
			// Every frame costs its bookkeeping besides its pixels: a long list of tiny frames would
			// cost hundreds of times what the file holds.
			const size_t maxFrames = std::max<size_t>(kMaxTinyFrames, size_t(header.bytes / kFrameBookkeeping));
			if (frames > maxFrames)
				return fail(error, "the frame axis holds " + std::to_string(frames) + " frames of " + std::to_string(frameBytes) + " bytes; at most " +
					std::to_string(maxFrames) + " such frames are read"), nullptr;
			if (frameBytes * frames != header.bytes)
				return fail(error, "the image size " + d.toString() + " is not valid"), nullptr;

			// The pixels go straight into the frames: raw and gzip data are read or inflated once.
			const std::vector<ImageDescriptor> layouts(frames, d);
			std::vector<std::unique_ptr<MemImage>> mems = createFramesForOverwrite(layouts);
			std::vector<std::span<unsigned char>> targets;
			for (size_t f = 0; f < frames; ++f)
			{
				if (!mems[f])
					return fail(error, "not enough memory for frame " + std::to_string(f)), nullptr;
				targets.emplace_back(static_cast<unsigned char*>(mems[f]->rawData()), frameBytes);
			}
			const NrrdIoState& io = *header.io;
			if (io.encoding == nrrdEncodingRaw)
			{
				if (!readRawInto(path, header.offset, targets, error))
					return nullptr;
			}
			else if (io.encoding == nrrdEncodingGzip)
			{
				if (!inflateInto(path, header.offset, header.bytes, targets, error))
					return nullptr;
			}
			else
			{
				// Text encodings hold at most a few bytes of data per byte of text: Teem decodes them.
				NrrdPtr full(nrrdNew());
				IoStatePtr fullIo(nrrdIoStateNew());
				if (nrrdLoad(full.get(), path.c_str(), fullIo.get()))
					return fail(error, teemError()), nullptr;
				if (dataBytes(full.get()) != std::optional<std::uint64_t>(header.bytes) || !full->data)
					return fail(error, "the data changed while it was read"), nullptr;
				for (size_t f = 0; f < frames; ++f)
					std::memcpy(targets[f].data(), static_cast<const unsigned char*>(full->data) + f * frameBytes, frameBytes);
			}
			// Teem swaps the bytes of what it decodes itself; raw and gzip data are swapped here.
			const size_t elementSize = nrrdTypeSize[n->type];
			if ((io.encoding == nrrdEncodingRaw || io.encoding == nrrdEncodingGzip) && elementSize > 1 && io.endian != airEndianUnknown && io.endian != airMyEndian())
				for (const auto& t : targets)
					for (size_t at = 0; at + elementSize <= t.size(); at += elementSize)
						std::reverse(t.data() + at, t.data() + at + elementSize);
			for (auto& mem : mems)
			{
				auto frame = std::make_shared<SharedImage>(std::move(mem));
				frame->setMatrixToWorld(matrixToWorld);
				set->add(std::move(frame));
			}
			return set;
		}
	}

	bool NrrdFile::isNrrdFile(const std::string& path)
	{
		char head[7] = {};
		std::ifstream in(path, std::ios::binary);
		return in.read(head, sizeof(head)) && std::memcmp(head, "NRRD000", sizeof(head)) == 0;
	}

	bool NrrdFile::save(const std::string& path, const SharedImageSet& set, std::string* error, bool spacingElsewhere, Progress* progress, const Fields& fields)
	{
		return writeNrrd(path, set, error, spacingElsewhere, ImageFiles::progressOr(progress), fields);
	}

	std::unique_ptr<SharedImageSet> NrrdFile::load(const std::string& path, std::string* error, Fields* fields)
	{
		if (!isNrrdFile(path))
			return fail(error, "not an NRRD file"), nullptr;
		if (fields)
			fields->clear();
		return readNrrd(path, error, fields);
	}
}

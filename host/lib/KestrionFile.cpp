#include "host/lib/KestrionFile.h"

#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/PluginOwnedList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/FrameAllocation.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <omp.h>

namespace Kestrion
{
	static_assert(std::endian::native == std::endian::little, "the data file is written in host byte order");

	namespace
	{
		constexpr char kMagic[12] = {'K', 'E', 'S', 'T', 'R', 'I', 'O', 'N', 'D', 'A', 'T', 'A'};
		constexpr std::uint32_t kFormatVersion = 1;
		constexpr std::uint32_t kBlockVersion = 1;
		constexpr const char* kCategory = "KestrionFile";

		/// Plug-in objects live in their plug-in's library: they are dropped with the plug-in's other
		/// registrations before that library is closed.
		struct PluginRegistry
		{
			std::mutex mutex;
			PluginOwnedList<std::unique_ptr<KestrionFilePlugin>> plugins{"data-file plug-ins"};
		};

		PluginRegistry& registry()
		{
			static PluginRegistry r;
			return r;
		}

		// --- writing

		/// The file as pieces: headers written into pieces of its own, large blocks (pixels) referred
		/// to where they are, so that they reach the file without being copied first.
		class Writer
		{
		public:
			/// Where a value is filled in once it is known.
			struct Mark
			{
				size_t piece = 0;
				size_t offset = 0;
			};

			template <class T>
			void pod(const T& v)
			{
				static_assert(std::is_trivially_copyable_v<T>);
				bytes(&v, sizeof(T));
			}
			void bytes(const void* p, size_t n)
			{
				current().append(static_cast<const char*>(p), n);
				m_size += n;
			}
			/// Bytes that stay where they are until the pieces have been written.
			void borrow(const void* p, size_t n)
			{
				if (n < kBorrowedSize)
					return bytes(p, n);
				m_pieces.push_back(Piece{{}, std::string_view(static_cast<const char*>(p), n)});
				m_size += n;
			}
			void text(const std::string& s)
			{
				pod(static_cast<std::uint32_t>(s.size()));
				bytes(s.data(), s.size());
			}
			void matrix(const Eigen::Matrix4d& m) { bytes(m.data(), sizeof(double) * 16); }
			size_t size() const { return m_size; }
			/// The position of the next byte, to be overwritten with patch().
			Mark mark()
			{
				const std::string& piece = current();
				return {m_pieces.size() - 1, piece.size()};
			}
			template <class T>
			void patch(const Mark& at, const T& v)
			{
				std::memcpy(m_pieces[at.piece].owned.data() + at.offset, &v, sizeof(T));
			}
			std::vector<std::string_view> pieces() const
			{
				std::vector<std::string_view> result;
				for (const Piece& piece : m_pieces)
					result.push_back(piece.borrowed.empty() ? std::string_view(piece.owned) : piece.borrowed);
				return result;
			}

		private:
			// Smaller blocks are copied: a piece of their own would cost more than the copy.
			static constexpr size_t kBorrowedSize = 4096;

			struct Piece
			{
				std::string owned;
				std::string_view borrowed;
			};

			std::string& current()
			{
				if (m_pieces.empty() || !m_pieces.back().borrowed.empty())
					m_pieces.emplace_back();
				return m_pieces.back().owned;
			}

			// A deque, so that the pieces already written stay where they are.
			std::deque<Piece> m_pieces;
			size_t m_size = 0;
		};

		bool fail(std::string* error, const std::string& message)
		{
			if (error && error->empty())
				*error = message;
			return false;
		}

		// --- reading: every access is checked against the bytes that remain

		/// The bytes of a file or of memory, read in order up to a limit (the end of the data or of
		/// the current block). A file is read where the bytes are wanted: headers through a small
		/// buffer, large blocks (pixels) straight into their destination, with the progress told
		/// the position and asked whether to go on.
		class Reader
		{
		public:
			explicit Reader(std::string_view data)
				: m_data(data)
				, m_size(data.size())
				, m_end(data.size())
			{
			}
			Reader(const InputFile& file, FileProgress progress, std::string* error)
				: m_file(&file)
				, m_size(file.size())
				, m_end(file.size())
				, m_progress(std::move(progress))
				, m_error(error)
			{
			}
			template <class T>
			bool pod(T& v)
			{
				static_assert(std::is_trivially_copyable_v<T>);
				return bytes(&v, sizeof(T));
			}
			bool bytes(void* p, size_t n) { return remaining() >= n && fetch(static_cast<char*>(p), n); }
			bool text(std::string& s)
			{
				std::uint32_t n = 0;
				if (!pod(n) || remaining() < n)
					return false;
				s.resize(n);
				return fetch(s.data(), n);
			}
			bool matrix(Eigen::Matrix4d& m) { return bytes(m.data(), sizeof(double) * 16); }
			std::uint64_t position() const { return m_pos; }
			std::uint64_t remaining() const { return m_end - m_pos; }
			/// Reads stop at `end` (at most the end of the data) until the limit is set again.
			void setLimit(std::uint64_t end) { m_end = std::min(end, m_size); }
			/// Moves to `position` (within the limit).
			void seek(std::uint64_t position) { m_pos = std::min(position, m_end); }
			/// What remains up to the limit.
			bool rest(std::string& s)
			{
				s.resize(remaining());
				return fetch(s.data(), s.size());
			}
			/// Passes over `n` bytes (false when fewer remain), telling where they begin.
			bool skip(std::uint64_t n, std::uint64_t& at)
			{
				if (remaining() < n)
					return false;
				at = m_pos;
				m_pos += n;
				return true;
			}
			/// The `n` bytes at `offset` (passed over by skip()) into `p`; a file's bytes arrive only
			/// with the next finish(): until then `p` must stay where it is and is not to be read.
			void deferredBytes(void* p, size_t n, std::uint64_t offset)
			{
				if (!m_file)
					return void(std::memcpy(p, m_data.data() + offset, n));
				for (size_t at = 0; at < n; at += kChunk)
					m_deferred.push_back({static_cast<char*>(p) + at, std::min(kChunk, n - at), offset + at});
			}
			/// Reads what deferredBytes() left, several parts at once: copying from the page cache
			/// and faulting in the new pages keeps one core busy for a fraction of the rate at which
			/// the memory could take them. False as fetch().
			bool finish()
			{
				std::vector<Part> parts;
				parts.swap(m_deferred);
				if (parts.empty())
					return true;
				std::atomic<bool> stop = false;
				std::atomic<std::uint64_t> done = 0;
				std::string reason;
				bool cancelled = false;
				const std::uint64_t start = parts.front().offset;
				if (m_progress && !m_progress(start, m_size))
					return fail(m_error, "cancelled");
				const int threads = std::clamp(omp_get_max_threads(), 1, kReadThreads);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
				for (size_t k = 0; k < parts.size(); ++k)
				{
					if (stop.load(std::memory_order_relaxed))
						continue;
					// The progress is no thread's but the one that made it.
					if (omp_get_thread_num() == 0 && m_progress && !m_progress(start + done.load(), m_size))
					{
						cancelled = true;
						stop = true;
						continue;
					}
					size_t got = 0;
					std::string failure;
					if (!m_file->readAt(parts[k].p, parts[k].n, parts[k].offset, got, &failure) || got < parts[k].n)
					{
#pragma omp critical(kestrionFileRead)
						if (reason.empty())
							reason = failure;
						stop = true;
						continue;
					}
					done += got;
				}
				if (cancelled)
					return fail(m_error, "cancelled");
				if (stop)
					// An empty reason: the file was cut short while it was read.
					return reason.empty() ? false : fail(m_error, reason);
				return true;
			}

		private:
			// Reads into the caller's memory without a buffer from this size on.
			static constexpr size_t kBufferSize = size_t(64) << 10;
			// Between two looks at the progress.
			static constexpr size_t kChunk = size_t(4) << 20;
			// Beyond that the copies stop gaining.
			static constexpr int kReadThreads = 4;

			/// Bytes of the file wanted at `p`.
			struct Part
			{
				char* p;
				size_t n;
				std::uint64_t offset;
			};

			/// n bytes (n <= remaining()); false when the file ends early, cannot be read or the
			/// progress is cancelled, with the reason given to the error.
			bool fetch(char* p, size_t n)
			{
				if (n == 0)
					return true;
				if (!m_file)
				{
					std::memcpy(p, m_data.data() + m_pos, n);
					m_pos += n;
					return true;
				}
				while (n > 0)
				{
					if (m_pos >= m_bufferAt && m_pos < m_bufferAt + m_buffer.size())
					{
						const size_t offset = size_t(m_pos - m_bufferAt);
						const size_t k = std::min(n, m_buffer.size() - offset);
						std::memcpy(p, m_buffer.data() + offset, k);
						p += k;
						n -= k;
						m_pos += k;
						continue;
					}
					if (m_progress && !m_progress(m_pos, m_size))
						return fail(m_error, "cancelled");
					const bool direct = n >= kBufferSize;
					char* target = p;
					size_t wanted = std::min(n, kChunk);
					if (!direct)
					{
						m_buffer.resize(size_t(std::min<std::uint64_t>(kBufferSize, m_size - m_pos)));
						m_bufferAt = m_pos;
						target = m_buffer.data();
						wanted = m_buffer.size();
					}
					size_t got = 0;
					std::string reason;
					if (!m_file->readAt(target, wanted, m_pos, got, &reason))
						return m_buffer.clear(), fail(m_error, reason);
					if (got < wanted)
						// The file was cut short while it was read; what it claimed is not there.
						return m_buffer.clear(), false;
					if (direct)
					{
						p += got;
						n -= got;
						m_pos += got;
					}
				}
				return true;
			}

			std::string_view m_data;
			const InputFile* m_file = nullptr;
			std::uint64_t m_size = 0;
			std::uint64_t m_end = 0;
			std::uint64_t m_pos = 0;
			std::vector<char> m_buffer;
			std::uint64_t m_bufferAt = 0;
			std::vector<Part> m_deferred;
			FileProgress m_progress;
			std::string* m_error = nullptr;
		};

		std::string propertiesText(const Configurable& c)
		{
			Properties p;
			c.configuration(&p);
			return PropertiesIO::saveToString(p);
		}

		void writeComponents(Writer& w, const DataComponentList& list)
		{
			std::uint32_t count = 0;
			for (const auto& c : list)
				if (!c->id().empty())
					++count;
			w.pod(count);
			for (const auto& c : list)
				if (!c->id().empty())
				{
					w.text(c->id());
					w.text(propertiesText(*c));
				}
		}

		void writeFrame(Writer& w, const SharedImageSet& set, int i)
		{
			SharedImage& frame = *set.get(i);
			const ImageDescriptor& d = frame.descriptor();
			w.pod(static_cast<std::int32_t>(d.pixelType));
			for (int v : {d.width, d.height, d.slices, d.channels})
				w.pod(static_cast<std::int32_t>(v));
			w.bytes(d.spacing.data(), sizeof(double) * 3);
			w.pod(static_cast<std::uint8_t>(d.isMetric));
			w.pod(d.shift);
			w.pod(d.scale);
			w.matrix(frame.matrixToWorld());
			const auto time = set.timestamp(i);
			w.pod(static_cast<std::uint8_t>(time.has_value()));
			w.pod(time.value_or(0.0));
			const MemImage* mem = frame.mem();
			const std::uint64_t size = mem ? static_cast<std::uint64_t>(mem->byteSize()) : 0;
			w.pod(size);
			if (size)
				w.borrow(mem->rawData(), size);
			writeComponents(w, set.elementwiseComponents(i));
		}

		void writeImageSet(Writer& w, const SharedImageSet& set)
		{
			w.text(set.name());
			w.pod(static_cast<std::int32_t>(set.modality()));
			w.text(PropertiesIO::saveToString(set.properties()));
			const auto selected = set.selection().indices(set.size());
			w.pod(static_cast<std::uint32_t>(selected.size()));
			for (int k : selected)
				w.pod(static_cast<std::int32_t>(k));
			w.pod(static_cast<std::uint32_t>(set.size()));
			for (int i = 0; i < set.size(); ++i)
				writeFrame(w, set, i);
			writeComponents(w, set.components());
		}

		// --- reading the host part

		/// A long read or write of a whole file, shown as a task of the progress (in thousandths)
		/// and stopped when it is cancelled.
		class ByteTask
		{
		public:
			ByteTask(Progress* progress, std::string text)
				: m_task(progress, std::move(text), 1000)
			{
			}
			FileProgress callback()
			{
				return [this](std::uint64_t done, std::uint64_t total) {
					m_task.setCurrentStep(total > 0 ? int(done * 1000 / total) : 1000);
					return !m_task.wasCancelled();
				};
			}

		private:
			Progress::Task m_task;
		};

		using ComponentBlocks = std::vector<std::pair<std::string, std::unique_ptr<Properties>>>;

		bool readComponents(Reader& r, ComponentBlocks& out, std::string* error)
		{
			std::uint32_t count = 0;
			if (!r.pod(count))
				return fail(error, "truncated component list");
			for (std::uint32_t k = 0; k < count; ++k)
			{
				std::string id, text;
				if (!r.text(id) || !r.text(text))
					return fail(error, "truncated component");
				auto p = PropertiesIO::loadFromString(text);
				if (!p)
					return fail(error, "unreadable configuration of component '" + id + "'");
				out.emplace_back(std::move(id), std::move(p));
			}
			return true;
		}

		/// Adds re-created components to a list; those whose exact type is already present are left
		/// alone. The statistics of a set's values are made anew from the set read (`set`, null for
		/// a frame's list): they hold nothing but what the pixels say.
		void attachComponents(DataComponentList& list, const ComponentBlocks& blocks, const SharedImageSet* set)
		{
			for (const auto& block : blocks)
			{
				const std::string& id = block.first;
				const auto& config = block.second;
				if (list.get(id))
					continue;
				if (id == "Histogram" && set)
				{
					list.add(std::make_unique<HistogramDataComponent>(*set));
					continue;
				}
				auto component = DataComponentFactory::get().create(id);
				if (!component)
				{
					Log::logLazy(Log::Warning, kCategory, [&] { return "Skipping component of unknown id '" + id + "'."; });
					continue;
				}
				component->configure(config.get());
				list.add(std::move(component));
			}
		}

		/// A frame whose header has been read; its pixels lie at `offset` of the data.
		struct FrameRead
		{
			ImageDescriptor descriptor;
			Eigen::Matrix4d toWorld;
			bool hasTime = false;
			double time = 0.0;
			std::uint64_t offset = 0;
			ComponentBlocks components;
		};

		bool readFrameHeader(Reader& r, FrameRead& frame, std::string* error)
		{
			std::int32_t type = 0, dims[4] = {};
			ImageDescriptor& d = frame.descriptor;
			std::uint8_t metric = 0, hasTime = 0;
			std::uint64_t size = 0;
			if (!r.pod(type) || !r.bytes(dims, sizeof(dims)) || !r.bytes(d.spacing.data(), sizeof(double) * 3) || !r.pod(metric) || !r.pod(d.shift) ||
				!r.pod(d.scale) || !r.matrix(frame.toWorld) || !r.pod(hasTime) || !r.pod(frame.time) || !r.pod(size))
				return fail(error, "truncated frame header");
			d.pixelType = static_cast<PixelType>(type);
			d.width = dims[0];
			d.height = dims[1];
			d.slices = dims[2];
			d.channels = dims[3];
			d.isMetric = metric != 0;
			frame.hasTime = hasTime != 0;
			if (!d.isValid() || static_cast<std::uint64_t>(d.byteSize()) != size || !r.skip(size, frame.offset))
				return fail(error, "invalid frame layout");
			return readComponents(r, frame.components, error);
		}

		/// The frames' headers first, then their images made all together and their pixels read
		/// all together (host/lib/FrameAllocation.h says why).
		bool readFrames(Reader& r, std::uint32_t count, SharedImageSet& set, std::string* error)
		{
			// Grown as headers are read: every one takes bytes of the file.
			std::vector<FrameRead> frames;
			for (std::uint32_t i = 0; i < count; ++i)
				if (!readFrameHeader(r, frames.emplace_back(), error))
					return false;
			std::vector<ImageDescriptor> layouts;
			layouts.reserve(frames.size());
			for (const FrameRead& frame : frames)
				layouts.push_back(frame.descriptor);
			std::vector<std::unique_ptr<MemImage>> mems = createFramesForOverwrite(layouts);
			for (size_t k = 0; k < frames.size(); ++k)
			{
				if (!mems[k])
					return fail(error, "not enough memory for frame " + std::to_string(k));
				r.deferredBytes(mems[k]->rawData(), size_t(mems[k]->byteSize()), frames[k].offset);
			}
			// Every byte is read here, or the frames are dropped.
			if (!r.finish())
				return fail(error, "truncated frame pixels");
			for (size_t k = 0; k < frames.size(); ++k)
			{
				auto image = std::make_shared<SharedImage>(std::move(mems[k]));
				image->setMatrixToWorld(frames[k].toWorld);
				set.add(image);
				const int i = set.size() - 1;
				if (frames[k].hasTime)
					set.setTimestamp(i, frames[k].time);
				attachComponents(set.mutableComponents(i), frames[k].components, nullptr);
			}
			return true;
		}

		bool readImageSet(Reader& r, SharedImageSet& set, std::string* error)
		{
			std::string name, propertiesXml;
			std::int32_t modality = 0;
			std::uint32_t selectedCount = 0, frameCount = 0;
			if (!r.text(name) || !r.pod(modality) || !r.text(propertiesXml) || !r.pod(selectedCount))
				return fail(error, "truncated image set header");
			auto properties = PropertiesIO::loadFromString(propertiesXml);
			if (!properties || selectedCount > r.remaining() / sizeof(std::int32_t))
				return fail(error, "invalid image set header");
			static_assert(sizeof(int) == sizeof(std::int32_t));
			std::vector<int> selected(selectedCount);
			if (!r.bytes(selected.data(), selected.size() * sizeof(int)))
				return fail(error, "truncated image set header");
			if (!r.pod(frameCount))
				return fail(error, "truncated frame count");
			set.setName(name);
			set.setModality(static_cast<Data::Modality>(modality));
			set.properties() = *properties;
			if (!readFrames(r, frameCount, set, error))
				return false;
			set.setSelection(Selection(std::move(selected)));
			ComponentBlocks components;
			if (!readComponents(r, components, error))
				return false;
			attachComponents(set.components(), components, &set);
			return true;
		}

		KestrionFilePlugin* claimingPlugin(const Data& data, unsigned& type)
		{
			auto& reg = registry();
			std::lock_guard lock(reg.mutex);
			for (auto& item : reg.plugins.items())
				if ((type = item.value->saveType(&data)) != 0)
					return item.value.get();
			type = KestrionFile::kImageSetBlock;
			return nullptr;
		}

		std::unique_ptr<Data> instanceFor(unsigned type, unsigned version, KestrionFilePlugin*& plugin)
		{
			plugin = nullptr;
			if (type == KestrionFile::kImageSetBlock)
				return std::make_unique<SharedImageSet>();
			auto& reg = registry();
			std::lock_guard lock(reg.mutex);
			for (auto& item : reg.plugins.items())
				if (auto data = item.value->loadInstance(type, version))
				{
					plugin = item.value.get();
					return data;
				}
			return nullptr;
		}

		/// The block whose payload `r` is limited to.
		std::unique_ptr<Data> readBlock(unsigned type, unsigned version, Reader& r, Progress* progress, std::string* error)
		{
			KestrionFilePlugin* plugin = nullptr;
			auto data = instanceFor(type, version, plugin);
			auto* set = dynamic_cast<SharedImageSet*>(data.get());
			if (!set)
				return fail(error, "no reader for block type " + std::to_string(type)), nullptr;
			if (!readImageSet(r, *set, error))
				return nullptr;
			if (plugin)
			{
				std::string part;
				if (!r.rest(part))
					return fail(error, "the block of type " + std::to_string(type) + " is damaged"), nullptr;
				std::istringstream rest{std::move(part)};
				plugin->beginBlockRead();
				const int status = plugin->load(version, set, rest, progress);
				plugin->endBlockRead();
				if (status != 0)
					return fail(error, "the block of type " + std::to_string(type) + " is damaged"), nullptr;
			}
			return data;
		}

		/// Every block of the data `r` reads; an empty result when any fails.
		std::vector<std::unique_ptr<Data>> parse(Reader& r, Progress* progress, std::string* error)
		{
			char magic[sizeof(kMagic)] = {};
			std::uint32_t version = 0, count = 0;
			if (!r.bytes(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0 || !r.pod(version) || version != kFormatVersion ||
			    !r.pod(count))
				return fail(error, "not a data file"), std::vector<std::unique_ptr<Data>>{};
			const std::uint64_t end = r.position() + r.remaining();
			std::vector<std::unique_ptr<Data>> result;
			for (std::uint32_t k = 0; k < count; ++k)
			{
				std::uint32_t type = 0, blockVersion = 0;
				std::uint64_t length = 0;
				if (!r.pod(type) || !r.pod(blockVersion) || !r.pod(length) || length > r.remaining())
					return fail(error, "truncated block " + std::to_string(k)), std::vector<std::unique_ptr<Data>>{};
				if (progress && progress->isCancelled())
					return fail(error, "cancelled"), std::vector<std::unique_ptr<Data>>{};
				const std::uint64_t next = r.position() + length;
				r.setLimit(next);
				auto data = readBlock(type, blockVersion, r, progress, error);
				if (!data)
					return {};
				r.setLimit(end);
				r.seek(next);
				result.push_back(std::move(data));
			}
			return result;
		}
	}

	std::unique_ptr<Properties> KestrionFilePlugin::customPropertiesToSave(const Data*) { return nullptr; }

	void KestrionFilePlugin::loadCustomProperties(Data*, const Properties&) {}

	void KestrionFile::addPlugin(std::unique_ptr<KestrionFilePlugin>& plugin)
	{
		if (!plugin)
			return;
		auto& reg = registry();
		std::lock_guard lock(reg.mutex);
		reg.plugins.add(std::move(plugin));
	}

	size_t KestrionFile::pluginCount()
	{
		auto& reg = registry();
		std::lock_guard lock(reg.mutex);
		return reg.plugins.size();
	}

	namespace
	{
		/// The whole file, its pixels referred to where they are; false with the reason when a set
		/// cannot be written.
		bool serialize(const std::vector<const Data*>& data, Progress* progress, std::string* error, Writer& file)
		{
			file.bytes(kMagic, sizeof(kMagic));
			file.pod(kFormatVersion);
			file.pod(static_cast<std::uint32_t>(data.size()));
			for (const Data* d : data)
			{
				const auto* set = dynamic_cast<const SharedImageSet*>(d);
				if (!set)
					return fail(error, "only image sets can be saved");
				if (progress && progress->isCancelled())
					return fail(error, "cancelled");
				unsigned type = 0;
				KestrionFilePlugin* plugin = claimingPlugin(*set, type);
				file.pod(static_cast<std::uint32_t>(type));
				file.pod(kBlockVersion);
				// The block is written in place and its length filled in afterwards.
				const Writer::Mark lengthAt = file.mark();
				file.pod(std::uint64_t{0});
				const size_t blockStart = file.size();
				writeImageSet(file, *set);
				if (plugin)
				{
					std::ostringstream part;
					plugin->setBlockType(type);
					plugin->beginBlockWrite();
					const int status = plugin->save(set, part, progress);
					plugin->endBlockWrite();
					if (status != 0 || !part)
						return fail(error, "the plug-in part of '" + set->name() + "' could not be written");
					const std::string_view bytes = part.view();
					file.bytes(bytes.data(), bytes.size());
				}
				file.patch(lengthAt, static_cast<std::uint64_t>(file.size() - blockStart));
			}
			return true;
		}
	}

	bool KestrionFile::write(std::ostream& out, const std::vector<const Data*>& data, Progress* progress, std::string* error)
	{
		Writer file;
		if (!serialize(data, progress, error, file))
			return false;
		for (const std::string_view piece : file.pieces())
			out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
		return out.good() || fail(error, "write error");
	}

	std::vector<std::unique_ptr<Data>> KestrionFile::read(std::istream& in, Progress* progress, std::string* error)
	{
		// Taken from the stream's buffer in blocks: a character at a time costs more than the parse.
		std::string content;
		if (std::streambuf* buffer = in.rdbuf())
		{
			char block[1 << 16];
			for (std::streamsize n; (n = buffer->sgetn(block, sizeof(block))) > 0;)
				content.append(block, static_cast<size_t>(n));
		}
		Reader r(content);
		return parse(r, progress, error);
	}

	bool KestrionFile::save(const std::string& path, const std::vector<const Data*>& data, Progress* progress, std::string* error)
	{
		Writer file;
		if (!serialize(data, progress, error, file))
			return false;
		ByteTask task(progress, "Writing " + std::filesystem::path(path).filename().string());
		std::string reason;
		const std::vector<std::string_view> pieces = file.pieces();
		return writeFileAtomically(path, pieces, &reason, task.callback()) || fail(error, reason);
	}

	std::vector<std::unique_ptr<Data>> KestrionFile::load(const std::string& path, Progress* progress, std::string* error)
	{
		InputFile file;
		std::string reason;
		if (!file.open(path, &reason))
			return fail(error, reason), std::vector<std::unique_ptr<Data>>{};
		ByteTask task(progress, "Reading " + std::filesystem::path(path).filename().string());
		Reader r(file, task.callback(), error);
		return parse(r, progress, error);
	}
}

#include "host/lib/KestrionFile.h"

#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/PluginOwnedList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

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

		class Writer
		{
		public:
			template <class T>
			void pod(const T& v)
			{
				static_assert(std::is_trivially_copyable_v<T>);
				m_out.append(reinterpret_cast<const char*>(&v), sizeof(T));
			}
			void bytes(const void* p, size_t n) { m_out.append(static_cast<const char*>(p), n); }
			void text(const std::string& s)
			{
				pod(static_cast<std::uint32_t>(s.size()));
				m_out.append(s);
			}
			void matrix(const Eigen::Matrix4d& m) { bytes(m.data(), sizeof(double) * 16); }
			std::string& out() { return m_out; }

		private:
			std::string m_out;
		};

		// --- reading: every access is checked against the bytes that remain

		class Reader
		{
		public:
			explicit Reader(std::string_view data)
				: m_data(data)
			{
			}
			template <class T>
			bool pod(T& v)
			{
				if (remaining() < sizeof(T))
					return false;
				std::memcpy(&v, m_data.data() + m_pos, sizeof(T));
				m_pos += sizeof(T);
				return true;
			}
			bool bytes(void* p, size_t n)
			{
				if (remaining() < n)
					return false;
				std::memcpy(p, m_data.data() + m_pos, n);
				m_pos += n;
				return true;
			}
			bool text(std::string& s)
			{
				std::uint32_t n = 0;
				if (!pod(n) || remaining() < n)
					return false;
				s.assign(m_data.substr(m_pos, n));
				m_pos += n;
				return true;
			}
			bool matrix(Eigen::Matrix4d& m) { return bytes(m.data(), sizeof(double) * 16); }
			void skip(size_t n) { m_pos += std::min(n, remaining()); }
			size_t remaining() const { return m_data.size() - m_pos; }
			std::string_view rest() const { return m_data.substr(m_pos); }

		private:
			std::string_view m_data;
			size_t m_pos = 0;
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
				w.bytes(mem->rawData(), size);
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

		bool fail(std::string* error, const std::string& message)
		{
			if (error && error->empty())
				*error = message;
			return false;
		}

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

		/// Adds re-created components to a list; those whose exact type is already present are left alone.
		void attachComponents(DataComponentList& list, const ComponentBlocks& blocks)
		{
			for (const auto& block : blocks)
			{
				const std::string& id = block.first;
				const auto& config = block.second;
				if (list.get(id))
					continue;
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

		bool readFrame(Reader& r, SharedImageSet& set, std::string* error)
		{
			std::int32_t type = 0, dims[4] = {};
			ImageDescriptor d;
			std::uint8_t metric = 0, hasTime = 0;
			double time = 0.0;
			Eigen::Matrix4d toWorld;
			std::uint64_t size = 0;
			if (!r.pod(type) || !r.bytes(dims, sizeof(dims)) || !r.bytes(d.spacing.data(), sizeof(double) * 3) || !r.pod(metric) || !r.pod(d.shift) ||
				!r.pod(d.scale) || !r.matrix(toWorld) || !r.pod(hasTime) || !r.pod(time) || !r.pod(size))
				return fail(error, "truncated frame header");
			d.pixelType = static_cast<PixelType>(type);
			d.width = dims[0];
			d.height = dims[1];
			d.slices = dims[2];
			d.channels = dims[3];
			d.isMetric = metric != 0;
			if (!d.isValid() || static_cast<std::uint64_t>(d.byteSize()) != size || size > r.remaining())
				return fail(error, "invalid frame layout");
			// Every byte is read below, or the frame is dropped.
			auto mem = MemImage::createForOverwrite(d);
			if (!mem || !r.bytes(mem->rawData(), size))
				return fail(error, "truncated frame pixels");
			auto frame = std::make_shared<SharedImage>(std::move(mem));
			frame->setMatrixToWorld(toWorld);
			set.add(frame);
			const int i = set.size() - 1;
			if (hasTime)
				set.setTimestamp(i, time);
			ComponentBlocks components;
			if (!readComponents(r, components, error))
				return false;
			attachComponents(set.mutableComponents(i), components);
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
			std::vector<int> selected(selectedCount);
			for (auto& k : selected)
				r.pod(k);
			if (!r.pod(frameCount))
				return fail(error, "truncated frame count");
			set.setName(name);
			set.setModality(static_cast<Data::Modality>(modality));
			set.properties() = *properties;
			for (std::uint32_t i = 0; i < frameCount; ++i)
				if (!readFrame(r, set, error))
					return false;
			set.setSelection(Selection(std::move(selected)));
			ComponentBlocks components;
			if (!readComponents(r, components, error))
				return false;
			attachComponents(set.components(), components);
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

		std::unique_ptr<Data> readBlock(unsigned type, unsigned version, std::string_view payload, Progress* progress, std::string* error)
		{
			KestrionFilePlugin* plugin = nullptr;
			auto data = instanceFor(type, version, plugin);
			auto* set = dynamic_cast<SharedImageSet*>(data.get());
			if (!set)
				return fail(error, "no reader for block type " + std::to_string(type)), nullptr;
			Reader r(payload);
			if (!readImageSet(r, *set, error))
				return nullptr;
			if (plugin)
			{
				std::istringstream rest{std::string(r.rest())};
				plugin->beginBlockRead();
				const int status = plugin->load(version, set, rest, progress);
				plugin->endBlockRead();
				if (status != 0)
					return fail(error, "the block of type " + std::to_string(type) + " is damaged"), nullptr;
			}
			return data;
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
		/// Bytes the pixels of the sets take, plus room for headers and components: reserved once,
		/// so that a file of hundreds of megabytes is assembled without regrowing (each regrowth
		/// copies and faults in everything written so far).
		size_t expectedSize(const std::vector<const Data*>& data)
		{
			size_t bytes = 4096;
			for (const Data* d : data)
				if (const auto* set = dynamic_cast<const SharedImageSet*>(d))
					for (int i = 0; i < set->size(); ++i)
					{
						const MemImage* mem = set->get(i) ? set->get(i)->mem() : nullptr;
						bytes += (mem ? static_cast<size_t>(mem->byteSize()) : 0) + 1024;
					}
			return bytes;
		}

		/// The whole file in memory; false with the reason when a set cannot be written.
		bool serialize(const std::vector<const Data*>& data, Progress* progress, std::string* error, Writer& file)
		{
			file.out().reserve(expectedSize(data));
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
				const size_t lengthAt = file.out().size();
				file.pod(std::uint64_t{0});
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
					file.out() += part.view();
				}
				const std::uint64_t length = file.out().size() - lengthAt - sizeof(std::uint64_t);
				std::memcpy(file.out().data() + lengthAt, &length, sizeof(length));
			}
			return true;
		}
	}

	bool KestrionFile::write(std::ostream& out, const std::vector<const Data*>& data, Progress* progress, std::string* error)
	{
		Writer file;
		if (!serialize(data, progress, error, file))
			return false;
		out.write(file.out().data(), static_cast<std::streamsize>(file.out().size()));
		return out.good() || fail(error, "write error");
	}

	std::vector<std::unique_ptr<Data>> KestrionFile::read(std::istream& in, Progress* progress, std::string* error)
	{
		const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
		return parse(content, progress, error);
	}

	std::vector<std::unique_ptr<Data>> KestrionFile::parse(std::string_view content, Progress* progress, std::string* error)
	{
		Reader r(content);
		char magic[sizeof(kMagic)] = {};
		std::uint32_t version = 0, count = 0;
		if (!r.bytes(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(kMagic)) != 0 || !r.pod(version) || version != kFormatVersion || !r.pod(count))
			return fail(error, "not a data file"), std::vector<std::unique_ptr<Data>>{};
		std::vector<std::unique_ptr<Data>> result;
		for (std::uint32_t k = 0; k < count; ++k)
		{
			std::uint32_t type = 0, blockVersion = 0;
			std::uint64_t length = 0;
			if (!r.pod(type) || !r.pod(blockVersion) || !r.pod(length) || length > r.remaining())
				return fail(error, "truncated block " + std::to_string(k)), std::vector<std::unique_ptr<Data>>{};
			if (progress && progress->isCancelled())
				return fail(error, "cancelled"), std::vector<std::unique_ptr<Data>>{};
			const std::string_view payload = r.rest().substr(0, length);
			r.skip(length);
			auto data = readBlock(type, blockVersion, payload, progress, error);
			if (!data)
				return {};
			result.push_back(std::move(data));
		}
		return result;
	}

	bool KestrionFile::save(const std::string& path, const std::vector<const Data*>& data, Progress* progress, std::string* error)
	{
		Writer file;
		if (!serialize(data, progress, error, file))
			return false;
		ByteTask task(progress, "Writing " + std::filesystem::path(path).filename().string());
		std::string reason;
		return writeFileAtomically(path, file.out(), &reason, task.callback()) || fail(error, reason);
	}

	std::vector<std::unique_ptr<Data>> KestrionFile::load(const std::string& path, Progress* progress, std::string* error)
	{
		std::string content, reason;
		{
			ByteTask task(progress, "Reading " + std::filesystem::path(path).filename().string());
			if (!readWholeFile(path, content, &reason, task.callback()))
				return fail(error, reason), std::vector<std::unique_ptr<Data>>{};
		}
		return parse(content, progress, error);
	}
}

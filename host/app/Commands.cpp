#include "host/app/Commands.h"

#include <algorithm>

#include "frame/sdk/Tensor.h"
#include "host/app/DataFileCommands.h"
#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/core/PluginRegistrations.h"
#include "host/core/PropertiesIO.h"
#include "host/core/Resource.h"
#include "host/core/StringUtils.h"
#include "host/dicom/DicomPlugin.h"
#include "host/gl/Context.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/NrrdFile.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/MLPlugin.h"
#include "host/reg/RegPlugin.h"
#include "host/seg/SegPlugin.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace Kestrion::App
{
	int error(int status, const std::string& message)
	{
		std::fprintf(stderr, "kestrion: %s\n", message.c_str());
		return status;
	}

	namespace
	{
		std::vector<const AlgorithmFactory::Descriptor*> allDescriptors()
		{
			std::vector<const AlgorithmFactory::Descriptor*> out;
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				for (const auto* d : item.value->algorithmDescriptors())
					out.push_back(d);
			return out;
		}

		/// The algorithm of a full id ("CT.SheppLogan"), or of a short id that names exactly one
		/// registered algorithm ("SheppLogan"); null otherwise.
		const AlgorithmFactory::Descriptor* resolveAlgorithm(const std::string& id)
		{
			if (const auto* exact = FactoryRegistry::findAlgorithm(id))
				return exact;
			const AlgorithmFactory::Descriptor* found = nullptr;
			for (const auto* d : allDescriptors())
				if (d->id.size() > id.size() && d->id.ends_with("." + id))
				{
					if (found)
						return nullptr;
					found = d;
				}
			return found;
		}

		/// Reads one input file with the first input/output algorithm that handles it.
		std::unique_ptr<Algorithm> readerFor(const std::string& file)
		{
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				for (const auto* d : item.value->compatibleIoDescriptors(file))
					if (auto reader = item.value->instantiateIoAlgorithm(d->id, {}))
					{
						reader->setLocation(file);
						return reader;
					}
			return nullptr;
		}

		std::string outputPath(const std::string& path, int index, int count)
		{
			if (count == 1)
				return path;
			std::filesystem::path p(path);
			return (p.parent_path() / (p.stem().string() + "-" + std::to_string(index + 1) + p.extension().string())).string();
		}

		bool writeOutput(const Data& data, const std::string& path, Progress& progress)
		{
			if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
				return ImageFiles::formatOfName(path) != ImageFiles::Format::None ? saveImageFile(path, *set) : saveDataFile(path, {&data}, progress);
			auto* tensor = dynamic_cast<const TensorBase*>(&data);
			if (!tensor)
				return error(kFailed, "cannot write " + path + ": no writer for this kind of data"), false;
			std::ostringstream bytes;
			if (!tensor->serialize(bytes))
				return error(kFailed, "cannot write " + path + ": the data could not be serialised"), false;
			std::string reason;
			if (!writeFileAtomically(path, bytes.view(), &reason, [&](std::uint64_t, std::uint64_t) { return !progress.isCancelled(); }))
				return error(kFailed, "cannot write " + path + ": " + reason), false;
			return true;
		}

		/// The name under which the algorithm knows a key: the key itself, or the current name of a
		/// parameter that used to be called so. Empty when the algorithm does not know it.
		std::string currentName(const Algorithm& algorithm, const Properties& known, const std::string& key)
		{
			if (known.hasParam(key))
				return key;
			for (const auto* p : algorithm.parameters())
				for (const auto& old : p->deprecatedNames())
					if (old == key && known.hasParam(p->name()))
					{
						Log::log(Log::Warning, "Core.Parameter", "Using deprecated parameter name '" + old + "'. Please use: '" + p->name() + "' instead.");
						return p->name();
					}
			return {};
		}

		/// Stores a value given by the user into the settings, which hold the algorithm's own
		/// configuration and so know every key and the type of its value.
		bool setUserValue(Properties& settings, const std::string& name, const PropertiesDetail::Entry& given, const std::string& where, std::string& problem)
		{
			if (!given.null && !settings.acceptsText(name, given.text))
				return problem = "invalid value '" + String::printable(given.text, 64) + "' for setting '" + String::printable(where) + "'", false;
			PropertiesDetail::Entry merged = *settings.entry(name);
			merged.null = given.null;
			merged.text = given.text;
			settings.setEntry(std::move(merged));
			return true;
		}

		/// Lays a configuration file over the settings, sub-blocks into the sub-blocks of the same
		/// name; a key or block the algorithm does not have, or a value that does not convert, is
		/// refused as on the command line.
		bool mergeConfiguration(const Properties& file, Properties& settings, const Algorithm* algorithm, const std::string& prefix, std::string& problem)
		{
			for (const auto& e : file.entries())
			{
				const std::string name = algorithm ? currentName(*algorithm, settings, e.name) : (settings.hasParam(e.name) ? e.name : std::string());
				if (name.empty())
					return problem = "has no setting '" + String::printable(prefix + e.name) + "'", false;
				if (!setUserValue(settings, name, e, prefix + e.name, problem))
					return false;
			}
			for (const auto* block : file.subPropertiesList())
			{
				Properties* target = settings.subProperties(block->name(), false);
				if (!target)
					return problem = "has no setting '" + String::printable(prefix + block->name()) + "'", false;
				if (!mergeConfiguration(*block, *target, nullptr, prefix + block->name() + "/", problem))
					return false;
			}
			return true;
		}

		/// The algorithm's settings: its own configuration, the configuration file over it, then
		/// every --set on top. Keys that the algorithm does not know and values that do not convert
		/// to the setting's type are refused rather than silently ignored.
		bool buildSettings(const CommandLine& line, Algorithm& algorithm, Properties& settings)
		{
			algorithm.configuration(&settings);
			std::string problem;
			if (!line.config.empty())
			{
				std::string reason;
				auto file = PropertiesIO::loadFromFile(line.config, &reason);
				if (!file)
					return error(kUsage, "cannot read the configuration " + line.config + ": " + reason), false;
				if (!mergeConfiguration(*file, settings, &algorithm, {}, problem))
					return error(kUsage, "the configuration " + line.config + ": algorithm " + line.algorithm + " " + problem), false;
			}
			// Some settings exist only once others are chosen (a solver's own settings appear when
			// the solver is): unknown keys wait while the known ones are applied, and are looked
			// up again in the configuration of the algorithm so configured.
			auto pending = line.settings;
			while (!pending.empty())
			{
				decltype(pending) unknown;
				for (const auto& [key, value] : pending)
				{
					const std::string name = currentName(algorithm, settings, key);
					if (name.empty())
					{
						unknown.emplace_back(key, value);
						continue;
					}
					PropertiesDetail::Entry given;
					given.text = value;
					if (!setUserValue(settings, name, given, key, problem))
						return error(kUsage, problem), false;
				}
				if (unknown.size() == pending.size())
					return error(kUsage, "algorithm " + line.algorithm + " has no setting '" + String::printable(unknown.front().first) + "'"), false;
				if (!unknown.empty())
				{
					algorithm.configure(&settings);
					Properties revealed;
					algorithm.configuration(&revealed);
					settings = std::move(revealed);
				}
				pending = std::move(unknown);
			}
			return true;
		}

		/// Why an input cannot be read as a file, with the exit status; status 0 when it can.
		int checkInput(const std::string& file)
		{
			std::error_code ec;
			const auto status = std::filesystem::status(file, ec);
			if (ec && ec != std::errc::no_such_file_or_directory)
				return error(kFailed, "cannot read " + file + ": " + ec.message());
			if (!std::filesystem::exists(status))
				return error(kUsage, "input " + file + " does not exist");
			// A folder is an input when a plug-in reads folders (a DICOM series, say); which one
			// does is decided with the readers.
			if (std::filesystem::is_directory(status))
				return ::access(file.c_str(), R_OK | X_OK) == 0 ? 0 : error(kFailed, "cannot read " + file + ": " + std::strerror(errno));
			if (!std::filesystem::is_regular_file(status))
				return error(kFailed, "cannot read " + file + ": it is not a regular file");
			if (::access(file.c_str(), R_OK) != 0)
				return error(kFailed, "cannot read " + file + ": " + std::strerror(errno));
			if (std::filesystem::file_size(file, ec) == 0 && !ec)
				return error(kFailed, "cannot read " + file + ": the file is empty");
			return 0;
		}
	}

	int loadInputs(const std::vector<std::string>& files, OwningDataList& inputs, Progress& progress)
	{
		for (const auto& file : files)
		{
			if (const int status = checkInput(file))
				return status;
			if (isDataFile(file))
			{
				if (!loadDataFile(file, inputs, progress))
					return kFailed;
				continue;
			}
			if (NrrdFile::isNrrdFile(file))
			{
				std::string reason;
				auto set = ImageFiles::load(file, &reason);
				if (!set)
					return error(kFailed, "cannot read " + file + ": " + reason);
				inputs.add(std::move(set));
				continue;
			}
			auto reader = readerFor(file);
			if (!reader)
				return error(kFailed, "cannot read " + file + (std::filesystem::is_directory(file) ? ": it is a directory" : ": no loaded plug-in reads this kind of file"));
			reader->setProgress(&progress);
			reader->compute();
			if (!Algorithm::isSuccess(reader->status()))
				return error(kFailed, "cannot read " + file + ": " + Algorithm::statusText(reader->status()));
			for (auto& data : reader->takeOutput().release())
				inputs.add(std::move(data));
		}
		return 0;
	}

	bool loadPlugins(PluginLoader& loader, const CommandLine& line, const std::string& programPath)
	{
		loader.addBuiltIn("Kestrion.Reg", Reg::createPlugin());
		loader.addBuiltIn("Kestrion.Seg", Seg::createPlugin());
		loader.addBuiltIn("Kestrion.Dicom", Dicom::createPlugin());
		loader.addBuiltIn("Kestrion.ML", ML::createPlugin());
		std::string folder = line.pluginFolder;
		if (folder.empty())
			if (const char* env = std::getenv("KESTRION_PLUGIN_PATH"); env && *env)
				folder = env;
		if (folder.empty())
			folder = std::filesystem::path(programPath).parent_path().string();
		std::error_code ec;
		if (!std::filesystem::is_directory(folder, ec))
			return error(kUsage, "the plug-in folder " + folder + (ec && ec != std::errc::no_such_file_or_directory ? ": " + ec.message() : std::string(" does not exist"))), false;
		loader.loadFolder(folder);
		return true;
	}

	int listPlugins(const PluginLoader& loader)
	{
		for (const auto& p : loader.plugins())
		{
			std::printf("%s%s\n", &p == &loader.plugins().front() ? "" : "\n", p.id.c_str());
			std::printf("  library:      %s\n", p.path.empty() ? "(built into the host)" : p.path.c_str());
			if (!p.descriptor.empty())
				std::printf("  descriptor:   %s\n", p.descriptor.c_str());
			std::printf("  description:  %s\n", p.object->description().c_str());
			std::printf("  author:       %s\n", p.object->author().c_str());
			std::printf("  dependencies: %s\n", String::join(p.dependencies, ", ").c_str());
			std::printf("  init:         %d\n", p.initResult);
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				if (item.owner == p.id)
					std::printf("  registered:   algorithm factory \"%s\" with %zu algorithms\n", item.value->name().c_str(), item.value->algorithmDescriptors().size());
			for (const auto& [registry, count] : PluginRegistrations::summary(p.id))
				std::printf("  registered:   %zu in %s\n", count, registry.c_str());
		}
		auto repositories = Resource::repositoryNames();
		std::printf("\nResource repositories: %s\n", repositories.empty() ? "(none)" : String::join(repositories, ", ").c_str());
		for (const auto& r : loader.refusals())
			std::printf("Refused: %s\n", r.message.c_str());
		return 0;
	}

	int listAlgorithms(const CommandLine& line, Progress& progress)
	{
		OwningDataList inputs;
		if (const int status = loadInputs(line.inputs, inputs, progress))
			return status;
		DataList data = inputs.dataList();
		const auto descriptors = allDescriptors();
		int listed = 0;
		for (const auto* d : descriptors)
			if (line.inputs.empty() || d->compatible(data))
				std::printf("%-40s %s\n", d->id.c_str(), d->name.c_str()), ++listed;
		// Said on stderr, so that the list on stdout stays a plain list.
		if (descriptors.empty())
			std::fprintf(stderr, "kestrion: no algorithms are registered: no loaded plug-in offers one (see kestrion plugins)\n");
		else if (listed == 0)
			std::fprintf(stderr, "kestrion: none of the %zu algorithms can run on the given inputs\n", descriptors.size());
		return 0;
	}

	int runAlgorithm(const CommandLine& line, Progress& progress)
	{
		const auto* descriptor = resolveAlgorithm(line.algorithm);
		if (!descriptor)
			return error(kUsage, "unknown algorithm " + line.algorithm + " (see kestrion algorithms)");
		// Algorithms render on the calling thread's context; made first, it outlives every image
		// (and GPU copy) of the run. Algorithms that need none still run without one.
		std::string glError;
		auto context = GL::Context::create(&glError);
		if (!context || !context->makeCurrent())
			Log::log(Log::Warning, "App", "no OpenGL context, GPU algorithms will fail: " + glError);
		OwningDataList inputs;
		if (const int status = loadInputs(line.inputs, inputs, progress))
			return status;
		DataList data = inputs.dataList();
		if (!descriptor->compatible(data))
			return error(kUsage, "algorithm " + line.algorithm + " cannot run on the given input");
		auto algorithm = descriptor->create(data);
		if (!algorithm)
			return error(kFailed, "algorithm " + line.algorithm + " could not be created");

		Properties settings;
		if (!buildSettings(line, *algorithm, settings))
			return kUsage;
		algorithm->configure(&settings);
		algorithm->setProgress(&progress);
		for (const auto& id : line.actions)
		{
			const bool known = std::any_of(algorithm->actions().begin(), algorithm->actions().end(), [&](const auto& a) { return a.id == id; });
			if (!known)
				return error(kUsage, "algorithm " + line.algorithm + " has no action " + id);
			if (const int actionStatus = algorithm->runAction(id); !Algorithm::isSuccess(actionStatus))
				return error(kFailed, "action " + id + " failed (status " + std::to_string(actionStatus) + ")");
		}
		algorithm->compute();
		const int status = algorithm->status();
		if (!Algorithm::isSuccess(status))
			return error(kFailed, line.algorithm + " failed: " + Algorithm::statusText(status) + " (status " + std::to_string(status) + ")");

		OwningDataList outputs = algorithm->takeOutput();
		std::printf("%s finished: %d output%s\n", line.algorithm.c_str(), outputs.size(), outputs.size() == 1 ? "" : "s");
		for (int i = 0; i < outputs.size(); ++i)
		{
			const Data& out = *outputs.get(i);
			std::string text = out.describe();
			std::printf("  %d: %s\n", i + 1, text.empty() ? "(no description)" : String::printable(text).c_str());
			if (!line.output.empty() && !writeOutput(out, outputPath(line.output, i, outputs.size()), progress))
				return kFailed;
		}
		return 0;
	}
}

#include "host/app/Commands.h"

#include "frame/sdk/Tensor.h"
#include "host/app/DataFileCommands.h"
#include "host/core/ParameterBase.h"
#include "host/core/PluginRegistrations.h"
#include "host/core/PropertiesIO.h"
#include "host/core/Resource.h"
#include "host/core/StringUtils.h"
#include "host/dicom/DicomPlugin.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/MLPlugin.h"
#include "host/reg/RegPlugin.h"
#include "host/seg/SegPlugin.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Kestrion::App
{
	namespace
	{
		constexpr int kFailed = 1;
		constexpr int kUsage = 2;

		int error(int status, const std::string& message)
		{
			std::fprintf(stderr, "kestrion: %s\n", message.c_str());
			return status;
		}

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

		bool writeOutput(const Data& data, const std::string& path)
		{
			if (dynamic_cast<const SharedImageSet*>(&data))
				return saveDataFile(path, {&data});
			auto* tensor = dynamic_cast<const TensorBase*>(&data);
			if (!tensor)
				return error(kFailed, "cannot write " + path + ": no writer for this kind of data"), false;
			std::ofstream out(path, std::ios::binary | std::ios::trunc);
			if (!tensor->serialize(out) || !out.flush())
				return error(kFailed, "cannot write " + path), false;
			return true;
		}

		/// The algorithm's settings: the configuration file, then every --set on top. Keys that the
		/// algorithm does not know (neither a registered parameter nor a key of its own
		/// configuration, as algorithms with plain setting members write it) are refused rather
		/// than silently ignored.
		bool buildSettings(const CommandLine& line, const Algorithm& algorithm, Properties& settings)
		{
			algorithm.configuration(&settings);
			const Properties known = settings;
			if (!line.config.empty())
			{
				auto file = PropertiesIO::loadFromFile(line.config);
				if (!file)
					return error(kUsage, "cannot read the configuration " + line.config), false;
				settings = *file;
			}
			for (const auto& [key, value] : line.settings)
			{
				if (!algorithm.parameter(key) && !known.hasParam(key))
					return error(kUsage, "algorithm " + line.algorithm + " has no setting '" + key + "'"), false;
				settings.setParamText(key, value);
			}
			return true;
		}
	}

	bool loadInputs(const std::vector<std::string>& files, OwningDataList& inputs)
	{
		for (const auto& file : files)
		{
			if (!std::filesystem::exists(file))
				return error(kUsage, "input " + file + " does not exist"), false;
			if (isDataFile(file))
			{
				if (!loadDataFile(file, inputs))
					return false;
				continue;
			}
			auto reader = readerFor(file);
			if (!reader)
				return error(kUsage, "no loaded plug-in reads " + file), false;
			reader->compute();
			if (!Algorithm::isSuccess(reader->status()))
				return error(kFailed, "cannot read " + file + ": " + Algorithm::statusText(reader->status())), false;
			for (auto& data : reader->takeOutput().release())
				inputs.add(std::move(data));
		}
		return true;
	}

	void loadPlugins(PluginLoader& loader, const CommandLine& line, const std::string& programPath)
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
		if (!std::filesystem::is_directory(folder))
			error(kUsage, "the plug-in folder " + folder + " does not exist");
		else
			loader.loadFolder(folder);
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

	int listAlgorithms(const CommandLine& line)
	{
		OwningDataList inputs;
		if (!loadInputs(line.inputs, inputs))
			return kUsage;
		DataList data = inputs.dataList();
		for (const auto* d : allDescriptors())
			if (line.inputs.empty() || d->compatible(data))
				std::printf("%-40s %s\n", d->id.c_str(), d->name.c_str());
		return 0;
	}

	int runAlgorithm(const CommandLine& line, Progress& progress)
	{
		const auto* descriptor = resolveAlgorithm(line.algorithm);
		if (!descriptor)
			return error(kUsage, "unknown algorithm " + line.algorithm + " (see kestrion algorithms)");
		OwningDataList inputs;
		if (!loadInputs(line.inputs, inputs))
			return kUsage;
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
			std::printf("  %d: %s\n", i + 1, text.empty() ? "(no description)" : text.c_str());
			if (!line.output.empty() && !writeOutput(out, outputPath(line.output, i, outputs.size())))
				return kFailed;
		}
		return 0;
	}
}

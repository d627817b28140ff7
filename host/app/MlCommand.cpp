#include "host/app/MlCommand.h"

#include "host/app/Commands.h"
#include "host/app/DataFileCommands.h"
#include "host/app/OutputStaging.h"
#include "host/app/SettingsListing.h"
#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"
#include "host/core/StringUtils.h"
#include "host/gl/Context.h"
#include "host/imageio/ImageFiles.h"
#include "host/lib/SharedImageSet.h"
#include "host/ml/OperationFactory.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace Kestrion::App
{
	namespace
	{
		/// One image element per image set of the inputs, named by the file's stem (stem-2, stem-3,
		/// ... for further sets of one file, and for a stem that is taken already).
		int buildItem(const std::vector<std::string>& files, ML::DataItem& item, Progress& progress)
		{
			for (const std::string& file : files)
			{
				OwningDataList read;
				if (const int status = loadInputs({file}, read, progress))
					return status;
				const std::string stem = std::filesystem::path(file).stem().string();
				int added = 0;
				for (auto& data : read.release())
				{
					auto* set = dynamic_cast<SharedImageSet*>(data.get());
					if (!set)
						continue;
					data.release();
					std::string name = stem;
					for (int k = 2; item.get(name); ++k)
						name = stem + "-" + std::to_string(k);
					item.set(name, std::shared_ptr<SharedImageSet>(set));
					++added;
				}
				if (added == 0)
					return error(kUsage, file + " holds no image set");
			}
			return 0;
		}

		/// The settings of --config and --set in one block, as the operation reads it.
		bool buildSettings(const CommandLine& line, Properties& settings)
		{
			if (!line.config.empty())
			{
				std::string reason;
				auto file = PropertiesIO::loadFromFile(line.config, &reason);
				if (!file)
					return error(kUsage, "cannot read the configuration " + line.config + ": " + reason), false;
				settings = *file;
			}
			for (const auto& [key, text] : line.settings)
				settings.setParamText(key, text);
			return true;
		}

		/// Why a key of the settings is not one the operation reads (every key must be used), or
		/// nothing when each is.
		std::optional<std::string> unknownKey(const ML::Factory& factory, const std::string& name, const Properties& settings)
		{
			const std::unique_ptr<ML::Operation> probe = factory.create(name);
			if (!probe)
				return std::nullopt;
			const std::vector<std::string> keys = probe->configurationKeys();
			const auto known = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
			const std::string listing = " (settings: " + (keys.empty() ? std::string("none") : String::join(keys, ", ")) + ")";
			for (const auto& entry : settings.entries())
				if (!known(entry.name))
					return "operation " + name + " has no setting '" + String::printable(entry.name, 64) + "'" + listing;
			for (const Properties* block : settings.subPropertiesList())
				return "operation " + name + " has no setting block '" + String::printable(block->name(), 64) + "'" + listing;
			return std::nullopt;
		}

		/// PATH for a single element; PATH's stem with "-" and the element's name otherwise.
		std::string elementPath(const std::string& path, const std::string& name, size_t count)
		{
			if (count == 1)
				return path;
			const std::filesystem::path p(path);
			return (p.parent_path() / (p.stem().string() + "-" + name + p.extension().string())).string();
		}
	}

	int describeOperation(const CommandLine& line)
	{
		const ML::Factory& factory = ML::getCppOperationFactory();
		const std::string& name = line.topic;
		if (!factory.creator(name))
			return error(kUsage, "unknown operation " + name + " (operations: " + String::join(factory.names(), ", ") + ")");
		Properties settings;
		if (!buildSettings(line, settings))
			return kUsage;
		if (const auto why = unknownKey(factory, name, settings))
			return error(kUsage, *why);
		std::unique_ptr<ML::Operation> operation;
		try
		{
			operation = factory.createOnDefaults(name, settings);
		}
		catch (const ML::ParamException& e)
		{
			return error(kUsage, "operation " + name + ": " + e.what());
		}
		if (!operation)
			return error(kUsage, "operation " + name + " could not be created");
		std::printf("%s\n\nSettings (--set KEY=VALUE or --config FILE.xml; each given setting changes only itself, the\n"
					"others keep the defaults shown; \"(checked)\" limits are enforced):\n",
			name.c_str());
		const std::string listing = settingsListing(operation->configuration());
		std::fputs(listing.empty() ? "  (none)\n" : listing.c_str(), stdout);
		return 0;
	}

	int runOperation(const CommandLine& line, Progress& progress)
	{
		if (line.describe)
			return describeOperation(line);
		ML::Factory& factory = ML::getCppOperationFactory();
		if (!factory.creator(line.algorithm))
			return error(kUsage, "unknown operation " + line.algorithm + " (operations: " + String::join(factory.names(), ", ") + ")");
		// Operations that render (projections, reconstructions) do so on the calling thread's
		// context; made before the item, it outlives every image and GPU copy of the run.
		// Operations that need none still run without one.
		std::string glError;
		auto context = GL::Context::create(&glError);
		if (!context || !context->makeCurrent())
			Log::log(Log::Warning, "App", "no OpenGL context, GPU operations will fail: " + glError);
		ML::DataItem item;
		if (const int status = buildItem(line.inputs, item, progress))
			return status;
		for (const std::string& target : line.targets)
		{
			auto element = item.get(target);
			if (!element)
				return error(kUsage, "no input element is named " + target);
			element->tagAsTarget();
		}
		Properties settings;
		if (!buildSettings(line, settings))
			return kUsage;
		const bool configured = !line.config.empty() || !line.settings.empty();
		if (const auto why = unknownKey(factory, line.algorithm, settings))
			return error(kUsage, *why);

		std::unique_ptr<ML::Operation> operation;
		try
		{
			operation = configured ? factory.createOnDefaults(line.algorithm, settings) : factory.create(line.algorithm);
		}
		catch (const ML::ParamException& e)
		{
			return error(kUsage, "operation " + line.algorithm + ": " + e.what());
		}
		if (!operation)
			return error(kUsage, "operation " + line.algorithm + " could not be configured with the given settings");
		if (line.seed)
			operation->seedRandomEngine(*line.seed);
		try
		{
			operation->process(item);
		}
		catch (const ML::OperationException& e)
		{
			return error(kFailed, e.what());
		}

		const auto elements = item.elements();
		// The elements' files are written all or none.
		OutputStaging staging;
		std::printf("%s finished: %zu element%s\n", line.algorithm.c_str(), elements.size(), elements.size() == 1 ? "" : "s");
		for (const auto& [name, element] : elements)
		{
			auto* images = dynamic_cast<ML::SISBasedElement*>(element.get());
			if (!images || !images->sis())
			{
				std::fprintf(stderr, "kestrion: element %s holds no image set and is not written\n", name.c_str());
				continue;
			}
			if (!writeData(*images->sis(), elementPath(line.output, name, elements.size()), progress, &staging))
				return kFailed;
		}
		if (std::string reason; !staging.commit(&reason))
			return error(kFailed, reason);
		return 0;
	}
}

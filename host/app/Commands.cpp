#include "host/app/Commands.h"

#include <algorithm>

#include "frame/sdk/Tensor.h"
#include "host/app/ConsoleProgress.h"
#include "host/app/DataFileCommands.h"
#include "host/app/InPlaceChanges.h"
#include "host/app/InputSettings.h"
#include "host/app/LoggedErrors.h"
#include "host/app/OutputStaging.h"
#include "host/app/SettingsListing.h"
#include "host/core/AtomicFile.h"
#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/core/PluginRegistrations.h"
#include "host/core/PropertiesIO.h"
#include "host/core/Resource.h"
#include "host/core/StringUtils.h"
#include "host/dicom/DicomPlugin.h"
#include "host/gui/PointCloud.h"
#include "host/gl/Context.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/NrrdFile.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/ImageSideFiles.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/StlFile.h"
#include "host/ml/MLPlugin.h"
#include "host/reg/RegPlugin.h"
#include "host/seg/SegPlugin.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

namespace Kestrion::App
{
	int error(int status, const std::string& message)
	{
		ConsoleProgress::endLine();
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

		/// Algorithms that run by id though no factory's table lists them.
		std::vector<const AlgorithmFactory::Descriptor*> runnableDescriptors()
		{
			std::vector<const AlgorithmFactory::Descriptor*> out;
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				for (const auto* d : item.value->runnableDescriptors())
					out.push_back(d);
			return out;
		}

		/// The factory a descriptor belongs to.
		const AlgorithmFactory* factoryOf(const AlgorithmFactory::Descriptor* descriptor)
		{
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
			{
				const auto table = item.value->algorithmDescriptors();
				const auto extra = item.value->runnableDescriptors();
				if (std::find(table.begin(), table.end(), descriptor) != table.end() || std::find(extra.begin(), extra.end(), descriptor) != extra.end())
					return item.value.get();
			}
			return nullptr;
		}

		/// The algorithm of a full id ("CT.SheppLogan"), or of a short id that names exactly one
		/// registered algorithm ("SheppLogan"); null otherwise. Algorithms that run by id only are
		/// found as those of the factories' tables are.
		const AlgorithmFactory::Descriptor* resolveAlgorithm(const std::string& id)
		{
			auto all = allDescriptors();
			for (const auto* d : runnableDescriptors())
				all.push_back(d);
			for (const auto* d : all)
				if (d->id == id)
					return d;
			const AlgorithmFactory::Descriptor* found = nullptr;
			for (const auto* d : all)
				if (d->id.size() > id.size() && d->id.ends_with("." + id))
				{
					if (found)
						return nullptr;
					found = d;
				}
			return found;
		}

		/// Whether the algorithm reads a file itself: it takes the file as its location rather
		/// than as data read beforehand.
		bool readsLocation(const AlgorithmFactory::Descriptor* descriptor)
		{
			const auto* factory = factoryOf(descriptor);
			if (!factory || !factory->isIoAlgorithm(descriptor->id))
				return false;
			const auto extra = factory->runnableDescriptors();
			return std::find(extra.begin(), extra.end(), descriptor) != extra.end();
		}

		/// "algorithm X cannot run on the given input", with the reason the algorithm or its
		/// factory gives and what the image files' absent side files would have given.
		std::string refusal(const CommandLine& line, const AlgorithmFactory::Descriptor* descriptor, const DataList& data,
			const std::vector<std::pair<const Data*, std::string>>& imageFiles)
		{
			std::string reasons;
			if (std::string reason = refusalReason(*descriptor, data); !reason.empty())
				reasons += ": " + reason;
			// An image file imported without the side files that would have made it fit says so:
			// a projection stack whose camera file is missing is otherwise refused without a reason.
			for (const auto& [set, file] : imageFiles)
				if (const auto* images = dynamic_cast<const SharedImageSet*>(set))
					for (const std::string& note : ImageSideFiles::absentAll(*images, file))
						reasons += "; " + file + ": " + note;
			return "algorithm " + line.algorithm + " cannot run on the given input" + reasons;
		}

		/// The inputs' settings applied, or why they cannot be; a reader run by id has no inputs
		/// read beforehand to apply them to.
		std::optional<std::string> inputSettingsProblem(const CommandLine& line, bool location, OwningDataList& inputs)
		{
			if (line.inputSettings.empty())
				return std::nullopt;
			if (location)
				return "algorithm " + line.algorithm + " reads its file itself: --set " + line.inputSettings.front().first + " has no input to apply to";
			return applyInputSettings(line.inputSettings, inputs);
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

		/// A point cloud as text, one point a line ("x y z" in millimetres, all digits of each
		/// coordinate): data files hold image sets only, and text is what other tools take.
		std::string pointCloudText(const PointCloud& cloud)
		{
			std::string text = "# " + std::to_string(cloud.points().size()) + " points, x y z in mm\n";
			char line[96];
			for (const Eigen::Vector3d& p : cloud.points())
			{
				std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", p.x(), p.y(), p.z());
				text += line;
			}
			return text;
		}

		/// Where an output goes: a point cloud's text beside the others, under the name with ".txt".
		std::string outputFileOf(const Data& data, const std::string& path)
		{
			if (!dynamic_cast<const PointCloud*>(&data))
				return path;
			return std::filesystem::path(path).replace_extension(".txt").string();
		}

		bool writeOutput(const Data& data, const std::string& givenPath, Progress& progress, OutputStaging* staging)
		{
			const std::string path = outputFileOf(data, givenPath);
			std::string reason;
			const std::string target = staging ? staging->stage(path, &reason) : path;
			if (target.empty())
				return error(kFailed, "cannot write " + path + ": " + reason), false;
			if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
				return ImageFiles::formatOfName(path) != ImageFiles::Format::None ? saveImageFile(target, *set, path, &progress) : saveDataFile(target, {&data}, progress, path);
			std::ostringstream bytes;
			if (const auto* cloud = dynamic_cast<const PointCloud*>(&data))
				bytes << pointCloudText(*cloud);
			else if (const auto* tensor = dynamic_cast<const TensorBase*>(&data); !tensor)
				return error(kFailed, "cannot write " + path + ": no writer for this kind of data"), false;
			else if (!tensor->serialize(bytes))
				return error(kFailed, "cannot write " + path + ": the data could not be serialised"), false;
			if (!writeFileAtomically(target, bytes.view(), &reason, [&](std::uint64_t, std::uint64_t) { return !progress.isCancelled(); }))
				return error(kFailed, "cannot write " + path + ": " + OutputStaging::problem(target, reason)), false;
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

	namespace
	{
		/// Reads one input file (or folder) into the list.
		int readInput(const std::string& file, OwningDataList& inputs, Progress& progress, std::vector<std::pair<const Data*, std::string>>* imageFiles)
		{
			if (const int status = checkInput(file))
				return status;
			if (isDataFile(file))
				return loadDataFile(file, inputs, progress) ? 0 : kFailed;
			if (NrrdFile::isNrrdFile(file) || ImageFiles::formatOfName(file) == ImageFiles::Format::Png)
			{
				std::string reason;
				auto set = ImageFiles::load(file, &reason);
				if (!set)
					return error(kFailed, "cannot read " + file + ": " + reason);
				if (imageFiles)
					imageFiles->emplace_back(set.get(), file);
				inputs.add(std::move(set));
				return 0;
			}
			if (StlFile::hasStlName(file))
			{
				std::string reason;
				auto mesh = StlFile::load(file, &reason);
				if (!mesh)
					return error(kFailed, "cannot read " + file + ": " + reason);
				inputs.add(std::move(mesh));
				return 0;
			}
			auto reader = readerFor(file);
			if (!reader)
			{
				std::error_code ec;
				if (!std::filesystem::is_directory(file, ec))
					return error(kFailed, "cannot read " + file + ": no loaded plug-in reads this kind of file");
				if (std::filesystem::is_empty(file, ec) && !ec)
					return error(kFailed, "cannot read " + file + ": the folder is empty");
				return error(kFailed, "cannot read " + file + ": no loaded plug-in reads this folder (a DICOM series, or projection frames with their parameters.xml)");
			}
			reader->setProgress(&progress);
			// The reader says why in its log; the status alone ("error") tells the user nothing.
			const LoggedErrors logged;
			reader->compute();
			if (!Algorithm::isSuccess(reader->status()))
			{
				if (progress.isCancelled())
					return error(kFailed, "cannot read " + file + ": cancelled");
				const auto first = logged.first();
				return error(kFailed, "cannot read " + file + ": " + (first ? String::printable(*first, 300) : Algorithm::statusText(reader->status())));
			}
			for (auto& data : reader->takeOutput().release())
				inputs.add(std::move(data));
			return 0;
		}

		/// Every set read from `file` knows where it came from: panels look for files beside the
		/// scan and write theirs there ("absoluteFilename", and "filename" unless its reader set
		/// one). Names stay as the file has them.
		void noteSource(OwningDataList& inputs, int first, const std::string& file)
		{
			std::error_code ec;
			std::filesystem::path path = std::filesystem::absolute(file, ec);
			if (ec)
				path = file;
			path = path.lexically_normal();
			if (!path.has_filename())
				path = path.parent_path();
			for (int i = first; i < inputs.size(); ++i)
			{
				if (auto* set = dynamic_cast<SharedImageSet*>(inputs.get(i)))
				{
					set->properties().setParam("absoluteFilename", path.string());
					if (!set->properties().hasParam("filename"))
						set->properties().setParam("filename", path.string());
				}
			}
		}
	}

	int loadInputs(const std::vector<std::string>& files, OwningDataList& inputs, Progress& progress, std::vector<std::pair<const Data*, std::string>>* imageFiles)
	{
		for (const auto& file : files)
		{
			const int first = inputs.size();
			if (const int status = readInput(file, inputs, progress, imageFiles))
				return status;
			noteSource(inputs, first, file);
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
		const std::filesystem::file_status status = std::filesystem::status(folder, ec);
		if (!std::filesystem::is_directory(status))
		{
			std::string why = " does not exist";
			if (std::filesystem::exists(status))
				why = " is not a folder";
			else if (ec && ec != std::errc::no_such_file_or_directory)
				why = ": " + ec.message();
			return error(kUsage, "the plug-in folder " + folder + why), false;
		}
		loader.loadFolder(folder);
		return true;
	}

	std::string refusalReason(const AlgorithmFactory::Descriptor& descriptor, const DataList& data)
	{
		const auto* factory = factoryOf(&descriptor);
		return factory ? factory->refusalReason(descriptor, data) : std::string();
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
			if (std::string status = p.object->status(); !status.empty())
				std::printf("  status:       %s\n", status.c_str());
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
		// Algorithms that run by id though no menu offers them; readers take their file as
		// --input, so they are listed without inputs only.
		for (const auto* d : runnableDescriptors())
			if (line.inputs.empty() || (!readsLocation(d) && d->compatible(data)))
				std::printf("%-40s %s (run by id only)\n", d->id.c_str(), d->name.c_str()), ++listed;
		// Said on stderr, so that the list on stdout stays a plain list.
		if (descriptors.empty())
			std::fprintf(stderr, "kestrion: no algorithms are registered: no loaded plug-in offers one (see kestrion plugins)\n");
		else if (listed == 0)
			std::fprintf(stderr, "kestrion: none of the %zu algorithms can run on the given inputs\n", descriptors.size());
		return 0;
	}

	namespace
	{
		/// Moves a run's staged files into place, unless writing them logged an error.
		int commitOutputs(OutputStaging& staging, const LoggedErrors& logged)
		{
			if (const auto first = logged.first())
				return error(kFailed, "the outputs were not written: " + String::printable(*first, 300));
			std::string reason;
			if (!staging.commit(&reason))
				return error(kFailed, reason);
			return 0;
		}
	}

	bool writeData(const Data& data, const std::string& path, Progress& progress, OutputStaging* staging) { return writeOutput(data, path, progress, staging); }



	int describeAlgorithm(const CommandLine& line, Progress& progress)
	{
		const auto* descriptor = resolveAlgorithm(line.algorithm);
		if (!descriptor)
			return error(kUsage, "unknown algorithm " + line.algorithm + " (see kestrion algorithms)");
		// Some algorithms make their GPU parts when they are made.
		std::string glError;
		auto context = GL::Context::create(&glError);
		if (!context || !context->makeCurrent())
			Log::log(Log::Info, "App", "no OpenGL context: " + glError);
		OwningDataList inputs;
		std::vector<std::pair<const Data*, std::string>> imageFiles;
		const bool location = readsLocation(descriptor);
		if (!location)
			if (const int status = loadInputs(line.inputs, inputs, progress, &imageFiles))
				return status;
		if (const auto problem = inputSettingsProblem(line, location, inputs))
			return error(kUsage, *problem);
		DataList data = inputs.dataList();
		if (!descriptor->compatible(data))
			return error(kUsage, refusal(line, descriptor, data, imageFiles) + (line.inputs.empty() ? "; give them with --input to list its settings" : ""));
		auto algorithm = descriptor->create(data);
		if (!algorithm)
			return error(kFailed, "algorithm " + line.algorithm + " could not be created");
		if (!line.config.empty() || !line.settings.empty())
		{
			Properties given;
			if (const auto problem = gatherSettings(*algorithm, line.algorithm, line.config, line.settings, given))
				return error(kUsage, *problem);
			algorithm->configure(&given);
		}
		Properties configuration;
		algorithm->configuration(&configuration);
		std::printf("%s: %s\n", descriptor->id.c_str(), descriptor->name.c_str());
		if (location)
			std::printf("Reads the file given with --input.\n");
		std::printf("\nSettings (--set KEY=VALUE or --config FILE.xml; BLOCK/KEY inside a block; a choice by its number or\n"
					"its name; \"(checked)\" limits are enforced before the run):\n");
		const std::string listing = settingsListing(configuration);
		std::fputs(listing.empty() ? "  (none)\n" : listing.c_str(), stdout);
		if (!location)
			std::printf("\nSettings of the inputs (--set input/KEY=VALUE for every input it fits, inputN/KEY=VALUE for\n"
						"input N; for what a file does not say about its data):\n%s",
				inputSettingsListing().c_str());
		if (!algorithm->actions().empty())
		{
			std::printf("\nActions (--action ID):\n");
			for (const auto& a : algorithm->actions())
				std::printf("  %-30s %s\n", a.id.c_str(), String::printable(a.label).c_str());
		}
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
		std::vector<std::pair<const Data*, std::string>> imageFiles;
		// A reader run by id takes its one input as the location it reads.
		const bool location = readsLocation(descriptor);
		if (location && line.inputs.size() != 1)
			return error(kUsage, "algorithm " + line.algorithm + " reads one file: give it with --input FILE");
		if (location)
		{
			if (const int status = checkInput(line.inputs.front()))
				return status;
		}
		else if (const int status = loadInputs(line.inputs, inputs, progress, &imageFiles))
			return status;
		if (const auto problem = inputSettingsProblem(line, location, inputs))
			return error(kUsage, *problem);
		DataList data = inputs.dataList();
		if (!descriptor->compatible(data))
			return error(kUsage, refusal(line, descriptor, data, imageFiles));
		auto algorithm = descriptor->create(data);
		if (!algorithm)
			return error(kFailed, "algorithm " + line.algorithm + " could not be created");
		if (location)
			dynamic_cast<IoAlgorithm&>(*algorithm).setLocation(line.inputs.front());

		Properties given;
		if (const auto problem = gatherSettings(*algorithm, line.algorithm, line.config, line.settings, given))
			return error(kUsage, *problem);
		algorithm->configure(&given);
		if (const auto problem = algorithm->settingsProblem())
			return error(kUsage, line.algorithm + ": " + *problem);
		algorithm->setProgress(&progress);
		// Taken before the actions, which change inputs as compute does (a geometry installed).
		const InPlaceChanges changes(inputs);
		const LoggedErrors logged;
		for (const auto& id : line.actions)
		{
			const bool known = std::any_of(algorithm->actions().begin(), algorithm->actions().end(), [&](const auto& a) { return a.id == id; });
			if (!known)
				return error(kUsage, "algorithm " + line.algorithm + " has no action " + id);
			if (const int actionStatus = algorithm->runAction(id); !Algorithm::isSuccess(actionStatus))
			{
				const auto first = logged.first();
				return error(kFailed, "action " + id + " failed" + (first ? ": " + String::printable(*first, 300) : std::string()) + " (status " + std::to_string(actionStatus) + ")");
			}
		}
		algorithm->compute();
		const int status = algorithm->status();
		// The failure's one line says what went wrong: the first error the algorithm logged, or
		// the status's name when it logged none.
		if (!Algorithm::isSuccess(status))
		{
			// Work stopped by a signal may end with any failure status (a solver reports an error
			// when its pass is cut short); the line says that it was cancelled.
			if (progress.isCancelled())
				return error(kFailed, line.algorithm + " failed: cancelled (status " + std::to_string(status) + ")");
			const auto first = logged.first();
			return error(kFailed, line.algorithm + " failed: " + (first ? String::printable(*first, 300) : Algorithm::statusText(status)) + " (status " + std::to_string(status) + ")");
		}
		if (const auto first = logged.first())
			return error(kFailed, line.algorithm + " failed: it reported success but logged an error: " + String::printable(*first, 300));

		OutputStaging staging;
		OwningDataList outputs = algorithm->takeOutput();
		if (outputs.size() == 0)
		{
			// Nothing handed over: an algorithm that changes its inputs in place has the changed ones
			// as its result (a registration moves its shots, not the volume it renders); one without
			// inputs produced nothing at all, which is a failure.
			if (inputs.size() == 0)
				return error(kFailed, line.algorithm + " failed: it handed out nothing");
			std::vector<int> changed;
			for (int i = 0; i < inputs.size(); ++i)
				if (changes.changed(i))
					changed.push_back(i);
			// Inputs that are what they were are no result: writing them would pass a copy of the
			// input off as the algorithm's work.
			if (changed.empty())
			{
				if (!line.output.empty())
					return error(kFailed, line.algorithm + " handed out nothing and changed none of its inputs: nothing to write to " + line.output);
				std::printf("%s finished: no input changed\n", line.algorithm.c_str());
				return 0;
			}
			std::printf("%s finished: %d input%s changed in place\n", line.algorithm.c_str(), int(changed.size()), changed.size() == 1 ? "" : "s");
			for (size_t k = 0; k < changed.size(); ++k)
				if (!line.output.empty() && !writeOutput(*inputs.get(changed[k]), outputPath(line.output, int(k), int(changed.size())), progress, &staging))
					return kFailed;
			return commitOutputs(staging, logged);
		}
		// An image set without frames is no result, whatever the status says (a reader that
		// found no whole frame in its file).
		for (int i = 0; i < outputs.size(); ++i)
			if (const auto* set = dynamic_cast<const SharedImageSet*>(outputs.get(i)); set && set->empty())
				return error(kFailed, line.algorithm + " failed: output " + std::to_string(i + 1) + " is an image set without frames");
		// The outputs are the algorithm's own now: it and its inputs (a scan's projections, say)
		// give their memory back before the outputs are written, which downloads each beside its
		// GPU copy.
		algorithm.reset();
		data = DataList();
		inputs = OwningDataList();
		std::printf("%s finished: %d output%s\n", line.algorithm.c_str(), outputs.size(), outputs.size() == 1 ? "" : "s");
		for (int i = 0; i < outputs.size(); ++i)
		{
			const Data& out = *outputs.get(i);
			// An image set has no description of its own; the name its algorithm gave says what it is.
			std::string text = out.describe();
			if (text.empty())
				text = out.name();
			if (const auto* cloud = dynamic_cast<const PointCloud*>(&out); cloud && text.empty())
				text = "point cloud of " + std::to_string(cloud->points().size()) + " points";
			// Outputs without a name still tell apart by what they hold.
			if (const auto* set = dynamic_cast<const SharedImageSet*>(&out); set && text.empty() && !set->empty())
			{
				const ImageDescriptor& d = set->get(0)->descriptor();
				text = std::to_string(set->size()) + (set->size() == 1 ? " frame of " : " frames of ") + std::to_string(d.width) + "x" + std::to_string(d.height) +
					(d.slices > 1 ? "x" + std::to_string(d.slices) : "");
			}
			const std::string target = line.output.empty() ? std::string() : outputPath(line.output, i, outputs.size());
			if (!target.empty() && outputFileOf(out, target) != target)
				text += ", written as text to " + outputFileOf(out, target);
			std::printf("  %d: %s\n", i + 1, text.empty() ? "(no description)" : String::printable(text).c_str());
			if (!target.empty() && !writeOutput(out, target, progress, &staging))
				return kFailed;
		}
		return commitOutputs(staging, logged);
	}
}

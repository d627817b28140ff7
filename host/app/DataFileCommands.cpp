#include "host/app/DataFileCommands.h"

#include "host/app/Commands.h"
#include "host/app/InputSettings.h"
#include "host/app/LoggedErrors.h"
#include "host/app/OutputStaging.h"
#include "host/core/StringUtils.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/PngFile.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace Kestrion::App
{
	namespace
	{
		bool printError(const std::string& message) { return error(kFailed, message), false; }

		/// A writer's reason with the folder it wrote into replaced by the one the user named.
		std::string shownReason(const std::string& reason, const std::string& path, const std::string& shown)
		{
			const std::string from = std::filesystem::path(path).parent_path().string();
			const std::string to = std::filesystem::path(shown).parent_path().string();
			return from.empty() || from == to ? reason : String::replaceAllCopy(reason, from, to.empty() ? "." : to);
		}

		/// Ids of a component list, in order.
		std::string componentIds(const DataComponentList& list)
		{
			std::string ids;
			for (const auto& c : list)
				ids += (ids.empty() ? "" : ", ") + String::printable(c->id());
			return ids.empty() ? "(none)" : ids;
		}

		void describeSet(const SharedImageSet& set)
		{
			std::printf("     frames:      %d\n", set.size());
			if (!set.empty())
			{
				const bool uniform = set.allEqual();
				std::printf("     frame size:  %s%s\n", set.get(0)->descriptor().toString().c_str(), uniform ? "" : " (frame 0; the frames differ)");
				// Where other tools place frame 0: the world position of its first pixel's centre.
				const Eigen::Vector3d origin = set.get(0)->descriptorWorld().pixelToWorld(Eigen::Vector3d::Zero());
				std::printf("     origin:      %.10g %.10g %.10g\n", origin.x(), origin.y(), origin.z());
			}
			std::printf("     modality:    %d\n", static_cast<int>(set.modality()));
			std::printf("     selected:    %d\n", set.selection().size());
			std::printf("     components:  %s\n", componentIds(set.components()).c_str());
			// Per-frame components, with the number of frames that carry each.
			std::set<std::string> ids;
			for (int i = 0; i < set.size(); ++i)
				for (const auto& c : set.elementwiseComponents(i))
					ids.insert(c->id());
			for (const auto& id : ids)
			{
				int frames = 0;
				for (int i = 0; i < set.size(); ++i)
					frames += set.elementwiseComponents(i).get(id) ? 1 : 0;
				std::printf("     per frame:   %s on %d of %d frames\n", String::printable(id).c_str(), frames, set.size());
			}
		}
	}

	namespace
	{
		/// One image file per image set: the name itself for one set, "-1", "-2", ... before the
		/// extension for several.
		int saveImageFiles(const std::string& output, const OwningDataList& inputs, Progress& progress)
		{
			std::vector<const SharedImageSet*> sets;
			for (int i = 0; i < inputs.size(); ++i)
				if (const auto* set = dynamic_cast<const SharedImageSet*>(inputs.get(i)))
					sets.push_back(set);
			if (sets.empty())
				return error(kFailed, "cannot write " + output + ": the inputs hold no image set");
			const std::filesystem::path p(output);
			// All the sets' files or none of them.
			OutputStaging staging;
			for (size_t i = 0; i < sets.size(); ++i)
			{
				const std::string path = sets.size() == 1 ? output : (p.parent_path() / (p.stem().string() + "-" + std::to_string(i + 1) + p.extension().string())).string();
				std::string reason;
				const std::string staged = staging.stage(path, &reason);
				if (staged.empty())
					return error(kFailed, "cannot write " + path + ": " + reason);
				if (!saveImageFile(staged, *sets[i], path, &progress))
					return kFailed;
			}
			if (std::string reason; !staging.commit(&reason))
				return error(kFailed, reason);
			std::printf("saved %zu image set%s to %s\n", sets.size(), sets.size() == 1 ? "" : "s", output.c_str());
			return 0;
		}
	}

	namespace
	{
		/// The three central slices of the first volume, for a quick look at a reconstruction.
		int saveCentralSlices(const std::string& output, const OwningDataList& inputs, Progress& progress)
		{
			const MemImage* volume = nullptr;
			for (int i = 0; i < inputs.size() && !volume; ++i)
				if (const auto* set = dynamic_cast<const SharedImageSet*>(inputs.get(i)); set && set->size() > 0 && set->get(0)->mem())
					volume = set->get(0)->mem();
			if (!volume || volume->slices() < 2)
				return error(kFailed, "cannot write " + output + ": the inputs hold no volume");
			const std::filesystem::path p(output);
			// The three slices or none.
			OutputStaging staging;
			for (int axis = 0; axis < 3; ++axis)
			{
				const std::string path = (p.parent_path() / (p.stem().string() + "-" + "xyz"[axis] + ".png")).string();
				std::string reason;
				const std::string staged = staging.stage(path, &reason);
				if (staged.empty() || !PngFile::saveCentralSlice(staged, *volume, axis, &reason, &progress))
					return error(kFailed, "cannot write " + path + ": " + reason);
			}
			if (std::string reason; !staging.commit(&reason))
				return error(kFailed, reason);
			std::printf("saved the central slices to %s\n", output.c_str());
			return 0;
		}
	}

	bool isDataFile(const std::string& path)
	{
		static constexpr char kMagic[] = "KESTRIONDATA";
		char head[sizeof(kMagic) - 1] = {};
		std::ifstream in(path, std::ios::binary);
		return in.read(head, sizeof(head)) && std::memcmp(head, kMagic, sizeof(head)) == 0;
	}

	bool loadDataFile(const std::string& path, OwningDataList& out, Progress& progress)
	{
		std::string error;
		// The file's reason names the block; the error its reader logged says what in it is wrong,
		// and the last line is the one a user reads.
		std::optional<std::string> firstLogged;
		std::vector<std::unique_ptr<Data>> data;
		{
			const LoggedErrors logged;
			data = KestrionFile::load(path, &progress, &error);
			firstLogged = logged.first();
		}
		if (data.empty() && !error.empty())
			return printError("cannot read " + path + ": " + error + (firstLogged ? " (" + String::printable(*firstLogged, 300) + ")" : ""));
		for (auto& d : data)
			out.add(std::move(d));
		return true;
	}

	bool saveDataFile(const std::string& path, const std::vector<const Data*>& data, Progress& progress, const std::string& shownAs)
	{
		const std::string& shown = shownAs.empty() ? path : shownAs;
		for (const Data* d : data)
			if (!dynamic_cast<const SharedImageSet*>(d))
				return printError("cannot write " + shown + ": data files hold image sets only");
		std::string error;
		if (!KestrionFile::save(path, data, &progress, &error))
			return printError("cannot write " + shown + ": " + shownReason(OutputStaging::problem(path, error), path, shown));
		return true;
	}

	bool saveImageFile(const std::string& path, const SharedImageSet& set, const std::string& shownAs, Progress* progress)
	{
		const std::string& shown = shownAs.empty() ? path : shownAs;
		std::string error;
		if (ImageFiles::save(path, set, &error, progress).empty())
			return printError("cannot write " + shown + ": " + shownReason(OutputStaging::problem(path, error), path, shown));
		return true;
	}

	int saveInputs(const CommandLine& line, Progress& progress)
	{
		OwningDataList inputs;
		if (const int status = loadInputs(line.inputs, inputs, progress))
			return status;
		if (const auto problem = applyInputSettings(line.inputSettings, inputs))
			return error(kUsage, *problem);
		if (line.centralSlices)
			return saveCentralSlices(line.output, inputs, progress);
		if (ImageFiles::formatOfName(line.output) != ImageFiles::Format::None)
			return saveImageFiles(line.output, inputs, progress);
		std::vector<const Data*> data;
		for (int i = 0; i < inputs.size(); ++i)
			data.push_back(inputs.get(i));
		if (!saveDataFile(line.output, data, progress))
			return kFailed;
		std::printf("saved %d data object%s to %s\n", inputs.size(), inputs.size() == 1 ? "" : "s", line.output.c_str());
		return 0;
	}

	int describeInputs(const CommandLine& line, Progress& progress)
	{
		for (const auto& file : line.inputs)
		{
			OwningDataList inputs;
			if (const int status = loadInputs({file}, inputs, progress))
				return status;
			std::printf("%s: %d data object%s\n", file.c_str(), inputs.size(), inputs.size() == 1 ? "" : "s");
			for (int i = 0; i < inputs.size(); ++i)
			{
				const Data& d = *inputs.get(i);
				const std::string text = String::printable(d.describe());
				const std::string name = d.name().empty() ? "(unnamed)" : String::printable(d.name());
				std::printf("  %d: %s%s%s\n", i + 1, name.c_str(), text.empty() ? "" : " - ", text.c_str());
				if (const auto* set = dynamic_cast<const SharedImageSet*>(&d))
					describeSet(*set);
			}
		}
		return 0;
	}
}

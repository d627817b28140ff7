/*
 * Turns DICOM files or bytes into image sets in three stages: parsing into DCMTK objects, grouping
 * these by SOP class and series UID, and building one set per group. The path and buffer entry
 * points both end in load, which runs loadSeries for one group after another and collects sets and
 * warnings in one shared result. The loader objects and frame descriptors refer to the parsed data
 * sets by reference or raw pointer, so the parsed files must stay alive until load returns.
 */
#include "host/dicom/DicomLoader.h"

#include "host/dicom/IOD_Registry.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/oflog/oflog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace Kestrion::Dicom
{
	namespace
	{
		namespace fs = std::filesystem;

		// A DICOM file starts with 128 bytes of free content followed by "DICM", hence 132 bytes.
		// A shorter file fails the read and counts as having no preamble.
		bool hasPreamble(const std::string& path)
		{
			char head[132] = {};
			std::ifstream in(path, std::ios::binary);
			return in.read(head, sizeof(head)) && std::memcmp(head + 128, "DICM", 4) == 0;
		}

		/// A file of a folder that holds an object: DICOM files but the folder's directory file,
		/// which indexes the others.
		bool isObjectFile(const fs::path& path)
		{
			// Upper-casing makes the comparison ignore case, so "dicomdir" is left out too. The
			// unsigned char parameter matters because toupper is undefined for negative values.
			std::string name = path.filename().string();
			std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
			return name != "DICOMDIR" && hasPreamble(path.string());
		}

		// A value with several parts comes back whole, joined by backslashes, and only the top
		// level of the data set is searched. A missing element and an empty one both give an empty
		// string.
		std::string text(DcmDataset& ds, const DcmTagKey& tag)
		{
			OFString value;
			return ds.findAndGetOFStringArray(tag, value, OFFalse).good() ? std::string(value.c_str()) : std::string();
		}

		/// Frames of one group stacked into one image (slices in group order); null when they differ in layout.
		std::unique_ptr<MemImage> stack(std::vector<std::unique_ptr<MemImage>>& slices)
		{
			// A lone frame is handed on without a copy and without the checks below, so it may
			// have several slices of its own.
			if (slices.size() == 1)
				return std::move(slices.front());
			ImageDescriptor d = slices.front()->descriptor();
			// The copy below uses the first slice's byte size for all of them, so a slice of
			// another layout would be read past its end or leave a gap.
			for (const auto& s : slices)
				if (s->pixelType() != d.pixelType || s->width() != d.width || s->height() != d.height || s->slices() != 1 || s->channels() != d.channels)
					return nullptr;
			d.slices = int(slices.size());
			auto volume = MemImage::create(d);
			if (!volume)
				return nullptr;
			const std::int64_t sliceBytes = slices.front()->byteSize();
			// Slice k starts at k times the slice size: with slices of 524288 bytes, slice 3
			// starts at byte 1572864. The 64-bit product keeps offsets beyond 2 GB from
			// overflowing.
			for (size_t k = 0; k < slices.size(); ++k)
				std::memcpy(static_cast<std::uint8_t*>(volume->rawData()) + sliceBytes * std::int64_t(k), slices[k]->rawData(), size_t(sliceBytes));
			return volume;
		}

		// The data sets belong to the parsed files. The list holds at least one, because load adds
		// a data set as soon as it creates an entry; loadSeries relies on that when it takes the
		// front one.
		struct Series
		{
			std::string sopClassUid;
			std::vector<DcmDataset*> datasets;
		};

		/// One series: a container, one loader object per data set, their frames in the order the
		/// first object decides, and the properties of every image once all are in the set.
		bool loadSeries(const Series& series, LoadResult& result)
		{
			DcmDataset& first = *series.datasets.front();
			std::unique_ptr<SharedImageSet> set = IOD_Registry::createContainer(first, series.sopClassUid);
			if (!set)
				set = std::make_unique<SharedImageSet>();
			// Frames point back to these objects through their raw owner pointer, so the objects
			// must live until the properties are loaded. Growth of the vector moves only the smart
			// pointers, not the objects.
			std::vector<std::unique_ptr<IOD>> objects;
			std::vector<FrameDescriptor> frames;
			for (DcmDataset* ds : series.datasets)
			{
				std::unique_ptr<IOD> object = IOD_Registry::createLoader(*ds, series.sopClassUid);
				if (!object)
					object = std::make_unique<MultiFrameImageIOD>(*ds, series.sopClassUid);
				// One object without frames fails the whole series; the last error it recorded
				// gives the reason.
				auto own = object->loadFrames();
				if (own.empty())
				{
					const auto& errors = object->errors();
					result.error = "an object of the series holds no readable frame" + (errors.empty() ? std::string() : ": " + errors.back().text);
					return false;
				}
				frames.insert(frames.end(), own.begin(), own.end());
				objects.push_back(std::move(object));
			}

			std::vector<FrameGroup> groups = objects.front()->sortAndGroupFrames(frames);
			std::vector<FrameDescriptor> placed;
			for (auto& group : groups)
			{
				// An empty group has no front slice for stack to start from, so it yields no image
				// and takes no index.
				if (group.empty())
					continue;
				std::vector<std::unique_ptr<MemImage>> slices;
				for (const FrameDescriptor& f : group)
				{
					// Each frame is decoded by the object that listed it, since the frame number
					// counts inside that object's pixel data.
					auto image = f.owner ? f.owner->loadFrameData(f) : nullptr;
					if (!image)
					{
						const auto* errors = f.owner ? &f.owner->errors() : nullptr;
						result.error = "frame " + std::to_string(f.frameNumber) + " cannot be read" + (errors && !errors->empty() ? ": " + errors->back().text : std::string());
						return false;
					}
					slices.push_back(std::move(image));
				}
				auto image = stack(slices);
				if (!image)
					return result.error = "the frames of one image differ in size or type", false;
				// The size before the add is the index the new image takes. Only the group's first
				// frame receives it and goes into the placed list, so groups of 3 and 2 frames
				// give images 0 and 1, with properties from the first frame of each.
				group.front().indexInSet = set->size();
				set->add(std::move(image));
				placed.push_back(group.front());
			}
			// The owner cannot be null here, because a frame without one has already ended the
			// load in the decoding loop.
			for (const FrameDescriptor& f : placed)
				f.owner->loadFrameProperties(f, *set);
			// Kept together as the series they are, but said: whatever takes the set as one scan
			// (calibration maps, a reconstruction) needs frames of one size.
			for (int i = 1; i < set->size(); ++i)
			{
				const ImageDescriptor& a = set->get(0)->descriptor();
				const ImageDescriptor& b = set->get(i)->descriptor();
				if (a.width != b.width || a.height != b.height || a.slices != b.slices)
				{
					result.warnings.push_back("The images of the series differ in size (" + std::to_string(a.width) + " x " + std::to_string(a.height) + " and " +
						std::to_string(b.width) + " x " + std::to_string(b.height) + " at image " + std::to_string(i) +
						"); they are loaded as one set, which cannot be processed as one scan");
					break;
				}
			}

			// Starting from the warnings of earlier series keeps object errors unique over the
			// whole load: 200 slices that lack the same element give one warning.
			std::set<std::string> seen(result.warnings.begin(), result.warnings.end());
			for (const auto& object : objects)
			{
				// The check adds missing and invalid values to the errors recorded while loading,
				// so it must run before the errors are read.
				object->checkErrors(false);
				for (const Error& e : object->errors())
					if (seen.insert(e.text).second)
						result.warnings.push_back(e.text);
			}
			std::string name = text(first, DCM_SeriesDescription);
			set->setName(name.empty() ? text(first, DCM_Modality) : name);
			result.sets.push_back(std::move(set));
			return true;
		}

		// Starts from a new result, so sets and warnings gathered before the failure are dropped.
		LoadResult fail(std::string error)
		{
			LoadResult r;
			r.error = std::move(error);
			return r;
		}
	}

	namespace
	{
		// The static initialiser runs the configuration once, on the first parse, even when
		// several threads arrive together.
		void quietLibrary()
		{
			// DCMTK's own messages would repeat on stderr what the returned error already says.
			static const bool s_quiet = [] {
				OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
				return true;
			}();
			(void)s_quiet;
		}

		// Takes the file over and gives it back only when it has a class UID, which load and the
		// registry's factories need; otherwise the file is freed and the error set.
		std::unique_ptr<DcmFileFormat> withClassUid(std::unique_ptr<DcmFileFormat> file, const OFCondition& status, std::string& error)
		{
			if (status.bad())
				return error = std::string("it is not a readable DICOM file (") + status.text() + ")", nullptr;
			OFString uid;
			if (file->getDataset()->findAndGetOFString(DCM_SOPClassUID, uid).bad() || uid.empty())
				return error = "it has no SOP Class UID", nullptr;
			return file;
		}
	}

	std::unique_ptr<DcmFileFormat> DicomLoader::parse(const std::uint8_t* data, size_t size, std::string& error)
	{
		quietLibrary();
		if (!data || size == 0)
			return error = "the file is empty", nullptr;
		// A buffer has no place to leave large values in: DCMTK would reserve every declared length
		// before it finds the buffer shorter. The bytes are read as a file instead.
		std::string name = (fs::temp_directory_path() / "kestrion-dicom-XXXXXX").string();
		// The call replaces the X characters in place, so from here on the name is the path of the
		// file created.
		const int fd = ::mkstemp(name.data());
		if (fd < 0)
			return error = std::string("no temporary file for the bytes: ") + std::strerror(errno), nullptr;
		size_t written = 0;
		// A write may take fewer bytes than asked for, so the loop goes on from where the last one
		// stopped. An early end shows as written being less than size.
		while (written < size)
		{
			const ssize_t n = ::write(fd, data + written, size - written);
			if (n <= 0)
				break;
			written += size_t(n);
		}
		::close(fd);
		// The file may be removed only after parseFile returns; by then all values are in memory
		// and nothing reads from it any more.
		auto file = written == size ? parseFile(name, error) : (error = "the bytes could not be written to a temporary file", nullptr);
		::unlink(name.c_str());
		return file;
	}

	// With EXS_Unknown, DCMTK works out the transfer syntax itself, which lets it read files
	// without a meta header.
	std::unique_ptr<DcmFileFormat> DicomLoader::parseFile(const std::string& path, std::string& error)
	{
		quietLibrary();
		auto file = std::make_unique<DcmFileFormat>();
		// Values longer than DCM_MaxReadLength are read when asked for; every length was checked
		// against the file while it was parsed, so loading them all costs what the file holds.
		OFCondition status = file->loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
		if (status.good())
			status = file->loadAllDataIntoMemory();
		return withClassUid(std::move(file), status, error);
	}

	// Objects with the same series UID but different SOP classes become separate sets, while those
	// of one class without a series UID share one.
	LoadResult DicomLoader::load(const std::vector<DcmFileFormat*>& files)
	{
		std::vector<Series> series;
		std::map<std::pair<std::string, std::string>, size_t> index;
		for (DcmFileFormat* file : files)
		{
			DcmDataset& ds = *file->getDataset();
			const std::string uid = text(ds, DCM_SOPClassUID);
			if (uid.empty())
				return fail("an object has no SOP Class UID");
			const auto key = std::make_pair(uid, text(ds, DCM_SeriesInstanceUID));
			// The map only finds positions; the vector keeps the order of first appearance. Keys
			// a, b, a give entries 0, 1, 0, as emplace leaves an existing key's position alone.
			auto [it, added] = index.emplace(key, series.size());
			if (added)
				series.push_back({uid, {}});
			series[it->second].datasets.push_back(&ds);
		}
		if (series.empty())
			return fail("no DICOM object found");
		LoadResult result;
		for (const auto& s : series)
			if (!loadSeries(s, result))
				return fail(result.error);
		return result;
	}

	LoadResult DicomLoader::loadBuffer(const std::uint8_t* data, size_t size)
	{
		std::string error;
		auto file = parse(data, size, error);
		if (!file)
			return fail(error);
		return load({file.get()});
	}

	LoadResult DicomLoader::loadPath(const std::string& path)
	{
		std::error_code ec;
		std::vector<std::string> paths;
		// A path that does not exist counts as no folder here and is reported by the open check
		// below.
		const bool folder = fs::is_directory(path, ec);
		if (folder)
		{
			// Subfolders are not entered.
			for (const auto& entry : fs::directory_iterator(path, ec))
				if (entry.is_regular_file(ec) && isObjectFile(entry.path()))
					paths.push_back(entry.path().string());
			// Directory order is unspecified, and the first object of a series decides its
			// container, grouping and name, so sorting makes the result repeatable. The order is
			// by character: "IM10" comes before "IM2".
			std::sort(paths.begin(), paths.end());
			if (paths.empty())
				return fail(path + " holds no DICOM file");
		}
		else
			paths.push_back(path);

		// Owns all files at once until load has returned, since a series may draw on several of
		// them.
		std::vector<std::unique_ptr<DcmFileFormat>> parsed;
		for (const auto& p : paths)
		{
			if (!std::ifstream(p, std::ios::binary))
				return fail("cannot open " + p);
			std::error_code ec;
			// The path is named only for files of a folder; for a single file the caller already
			// knows it.
			if (std::filesystem::file_size(p, ec) == 0 || ec)
				return fail(folder ? p + ": the file is empty" : "the file is empty");
			std::string error;
			auto file = parseFile(p, error);
			if (!file)
				return fail(folder ? p + ": " + error : error);
			parsed.push_back(std::move(file));
		}
		std::vector<DcmFileFormat*> files;
		for (auto& f : parsed)
			files.push_back(f.get());
		return load(files);
	}

	bool DicomLoader::isDicomLocation(const std::string& path)
	{
		std::error_code ec;
		if (fs::is_directory(path, ec))
		{
			for (const auto& entry : fs::directory_iterator(path, ec))
				if (entry.is_regular_file(ec) && isObjectFile(entry.path()))
					return true;
			return false;
		}
		std::string extension = fs::path(path).extension().string();
		std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
		// The extension alone is enough, so a ".dcm" path is accepted without being opened.
		return extension == ".dcm" || hasPreamble(path);
	}
}

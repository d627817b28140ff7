#pragma once
// Frame loaders fill a projection set one detector frame per file. Each frame is handed to the set
// as soon as it is read, under the owner's mutex, and the loading task's current step then equals
// the set's frame count: the owner reacts to the step by scheduling the new frame for on-load
// correction while the next file is read.
#include "host/lib/ImageDescriptor.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ProjectionLoader
	{
	public:
		explicit ProjectionLoader(SharedImageSet& target);
		virtual ~ProjectionLoader();
		ProjectionLoader(const ProjectionLoader&) = delete;
		ProjectionLoader& operator=(const ProjectionLoader&) = delete;

		/// Reads the frames into the target, visiting every (skip + 1)-th file.
		virtual void load(int skip) = 0;

		/// Flag i says whether file i of the sorted list is loaded; files beyond the flags are not,
		/// unless the list is empty (then every file is).
		void setValidFrames(const std::vector<bool>& flags) { m_validFrames = flags; }
		/// The selected format; a default descriptor (8-bit, 0 x 0) while none is selected.
		ImageDescriptor format() const;
		void addFormat(const ImageDescriptor& format) { m_formats.push_back(format); }
		/// Makes `format` the only candidate; the next folder scan selects again.
		void setFormat(const ImageDescriptor& format);

		SharedImageSet* m_target;
		std::vector<ImageDescriptor> m_formats;
		int m_formatIndex = -1;
		Progress* m_progress = nullptr;
		std::mutex* m_mutex = nullptr;
		std::vector<bool> m_validFrames;

	protected:
		bool isValidFile(size_t index) const;
		/// Appends the frame under m_mutex (released before the step moves, so that the owner's
		/// reaction to the step may take the mutex itself) and advances the task to the frame count.
		void addFrame(std::unique_ptr<MemImage> frame, Progress::Task& task);
	};
}

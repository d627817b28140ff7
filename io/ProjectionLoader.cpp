#include "io/ProjectionLoader.h"

#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	ProjectionLoader::ProjectionLoader(SharedImageSet& target)
		: m_target(&target)
	{
	}

	ProjectionLoader::~ProjectionLoader() = default;

	ImageDescriptor ProjectionLoader::format() const
	{
		if (m_formatIndex < 0 || m_formatIndex >= static_cast<int>(m_formats.size()))
			return ImageDescriptor(PixelType::UByte, 0, 0, 1, 1);
		return m_formats[static_cast<size_t>(m_formatIndex)];
	}

	void ProjectionLoader::setFormat(const ImageDescriptor& format)
	{
		m_formats.clear();
		m_formats.push_back(format);
	}

	bool ProjectionLoader::isValidFile(size_t index) const
	{
		return m_validFrames.empty() || (index < m_validFrames.size() && m_validFrames[index]);
	}

	void ProjectionLoader::addFrame(std::unique_ptr<MemImage> frame, Progress::Task& task)
	{
		int count = 0;
		{
			std::unique_lock<std::mutex> lock;
			if (m_mutex)
				lock = std::unique_lock<std::mutex>(*m_mutex);
			m_target->add(std::move(frame));
			count = m_target->size();
		}
		task.setCurrentStep(count);
	}
}

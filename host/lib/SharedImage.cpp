#include "host/lib/SharedImage.h"

#include "host/core/Log.h"

#include <Eigen/LU>

namespace Kestrion
{
	SharedImage::SharedImage(std::unique_ptr<MemImage> mem)
		: m_mem(std::move(mem))
	{
		m_descriptor = m_mem ? m_mem->descriptor() : ImageDescriptor(PixelType::UByte, 0, 0, 0, 0);
	}

	SharedImage::SharedImage(const ImageDescriptor& descriptor)
		: SharedImage(MemImage::create(descriptor))
	{
	}

	SharedImage::~SharedImage() = default;

	std::unique_ptr<SharedImage> SharedImage::clone() const
	{
		const MemImage* current = mem();
		auto copy = std::make_unique<SharedImage>(current ? current->clone() : nullptr);
		copy->m_descriptor = m_descriptor;
		copy->m_matrixToWorld = m_matrixToWorld;
		return copy;
	}

	void SharedImage::setDescriptor(const ImageDescriptor& descriptor)
	{
		m_descriptor.spacing = descriptor.spacing;
		m_descriptor.isMetric = descriptor.isMetric;
		m_descriptor.shift = descriptor.shift;
		m_descriptor.scale = descriptor.scale;
		if (m_mem)
			m_mem->setDescriptorKeepingLayout(m_descriptor);
		signalGeometryChanged.emitSignal(this);
	}

	void SharedImage::setGl(std::unique_ptr<GpuCopy> gl)
	{
		// Bring the CPU copy up to date before its GPU counterpart goes away.
		downloadIfNeeded();
		m_gl = std::move(gl);
		m_glNewer = false;
		m_memNewer = m_gl != nullptr;
	}

	bool SharedImage::downloadIfNeeded() const
	{
		std::lock_guard lock(m_syncMutex);
		if (!m_glNewer)
			return true;
		if (!m_gl || !m_mem || !m_gl->download(*m_mem))
		{
			Log::log(Log::Error, "SharedImage", "Could not download the GPU copy of an image into its CPU copy.");
			return false;
		}
		m_glNewer = false;
		return true;
	}

	SharedImage::GpuCopy* SharedImage::glCurrent()
	{
		std::lock_guard lock(m_syncMutex);
		if (!m_gl)
			return nullptr;
		if (m_memNewer)
		{
			if (!m_mem || !m_gl->upload(*m_mem))
			{
				Log::log(Log::Error, "SharedImage", "Could not upload the CPU copy of an image into its GPU copy.");
				return nullptr;
			}
			m_memNewer = false;
		}
		return m_gl.get();
	}

	MemImage* SharedImage::mem() { return downloadIfNeeded() ? m_mem.get() : nullptr; }

	const MemImage* SharedImage::mem() const { return downloadIfNeeded() ? m_mem.get() : nullptr; }

	MemImage* SharedImage::memForOverwrite()
	{
		std::lock_guard lock(m_syncMutex);
		return m_mem.get();
	}

	std::shared_ptr<MemImage> SharedImage::sharedMem() { return downloadIfNeeded() ? m_mem : nullptr; }

	void SharedImage::assign(std::unique_ptr<MemImage> mem)
	{
		{
			std::lock_guard lock(m_syncMutex);
			m_mem = std::move(mem);
			m_descriptor = m_mem ? m_mem->descriptor() : ImageDescriptor(PixelType::UByte, 0, 0, 0, 0);
			m_glNewer = false;
			m_memNewer = m_gl != nullptr;
		}
		signalDataChanged.emitSignal(this);
	}

	void SharedImage::setDirtyMem()
	{
		{
			std::lock_guard lock(m_syncMutex);
			m_glNewer = false;
			m_memNewer = m_gl != nullptr;
		}
		signalDataChanged.emitSignal(this);
	}

	void SharedImage::setDirtyGl()
	{
		{
			std::lock_guard lock(m_syncMutex);
			m_glNewer = m_gl != nullptr;
			m_memNewer = false;
			// A download rewrites the whole CPU copy before it is read again, so its stale pages
			// need not stay resident; one shared with a worker thread is left alone.
			if (m_glNewer && m_mem && m_mem.use_count() == 1)
				m_mem->discardContents();
		}
		signalDataChanged.emitSignal(this);
	}

	void SharedImage::setMatrixToWorld(const Eigen::Matrix4d& matrix)
	{
		if (matrix == m_matrixToWorld)
			return;
		m_matrixToWorld = matrix;
		signalGeometryChanged.emitSignal(this);
	}
}

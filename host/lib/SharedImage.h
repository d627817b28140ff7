#pragma once
// One frame of an image set: a CPU copy (a MemImage) and, once the GL layer provides it, a GPU
// copy, kept in sync through dirty flags, plus the frame's placement in the world.
//
// Dirty flags: setDirtyMem() says the CPU copy is the authoritative one (the GPU copy is stale
// and is uploaded again before its next use); setDirtyGl() says the reverse, and a large CPU copy
// then gives its pages back until the next download rewrites it (MemImage::discardContents).
// Without a GPU copy only the CPU copy exists and both calls merely record the state.
//
// The GPU side is reached through SharedImage::GpuCopy, which the GL library implements; until a
// frame has one, hasGl() is false and every access goes to the CPU copy.
#include "frame/sdk/SignalImpl.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>

namespace Kestrion
{
	class SharedImage
	{
	public:
		/// The GPU copy of a frame; implemented by the GL library.
		class GpuCopy
		{
		public:
			virtual ~GpuCopy() = default;
			/// Writes the GPU contents into `mem` (same descriptor); false on failure. Needs the GL context.
			virtual bool download(MemImage& mem) = 0;
			/// Replaces the GPU contents by `mem`; false on failure. Needs the GL context.
			virtual bool upload(const MemImage& mem) = 0;
		};

		/// Takes over a CPU image; a null image gives a frame without contents (descriptor all zero).
		explicit SharedImage(std::unique_ptr<MemImage> mem);
		/// A zero-filled CPU image of the descriptor (none for an invalid descriptor).
		explicit SharedImage(const ImageDescriptor& descriptor);
		~SharedImage();
		SharedImage(const SharedImage&) = delete;
		SharedImage& operator=(const SharedImage&) = delete;

		/// A deep, independent copy of the current contents (CPU only), with the same world matrix.
		std::unique_ptr<SharedImage> clone() const;

		/// The image's descriptor (a frame without contents has an all-zero descriptor).
		const ImageDescriptor& descriptor() const { return m_descriptor; }
		ImageDescriptorWorld descriptorWorld() const { return ImageDescriptorWorld(m_descriptor, m_matrixToWorld); }
		/// Changes spacing, metric flag, shift and scale; pixel type, sizes and channels stay those of the contents.
		void setDescriptor(const ImageDescriptor& descriptor);

		/// Whether a GPU copy exists.
		bool hasGl() const { return m_gl != nullptr; }
		GpuCopy* gl() const { return m_gl.get(); }
		/// The GPU copy made current (uploaded first when the CPU copy is newer); null without a
		/// GPU copy or when the upload failed. Needs the GL context.
		GpuCopy* glCurrent();
		/// Attaches or removes the GPU copy (the GL library's business); a new copy starts stale.
		void setGl(std::unique_ptr<GpuCopy> gl);

		/// The current CPU copy, downloaded first when the GPU copy is the newer one; null when the
		/// frame has no contents or the download failed. Downloads need the GL context.
		MemImage* mem();
		const MemImage* mem() const;
		/// As mem(), shared so that a worker thread can keep the image alive.
		std::shared_ptr<MemImage> sharedMem();
		/// Makes the CPU copy current so that worker threads can use mem() without a GL context;
		/// returns it (null as mem()).
		MemImage* prepareMem() { return mem(); }
		/// The CPU copy as it stands, not brought up to date (no download): for a caller that
		/// writes every value and then calls setDirtyMem(). Null when the frame has no contents.
		MemImage* memForOverwrite();
		/// Replaces the contents by a new CPU image (which becomes authoritative); the descriptor follows it.
		void assign(std::unique_ptr<MemImage> mem);

		/// The CPU copy has changed: the GPU copy is stale.
		void setDirtyMem();
		/// The GPU copy has changed: the CPU copy is stale.
		void setDirtyGl();
		bool isMemCurrent() const { return !m_glNewer; }
		bool isGlCurrent() const { return m_gl && !m_memNewer; }

		/// Image coordinates (mm, centred, see ImageDescriptor.h) to world coordinates.
		const Eigen::Matrix4d& matrixToWorld() const { return m_matrixToWorld; }
		void setMatrixToWorld(const Eigen::Matrix4d& matrix);
		Eigen::Matrix4d matrixFromWorld() const { return m_matrixToWorld.inverse(); }
		void setMatrixFromWorld(const Eigen::Matrix4d& matrix) { setMatrixToWorld(matrix.inverse()); }
		/// Continuous pixel coordinates of a world point (pixel centres at whole numbers).
		Eigen::Vector3d worldToPixel(const Eigen::Vector3d& world) const { return descriptorWorld().worldToPixel(world); }

		/// Emitted after the contents changed (setDirtyMem, setDirtyGl, assign), on the changing thread.
		SignalImpl<false, const SharedImage*> signalDataChanged;
		/// Emitted after the world matrix or the descriptor's spacing or mapping changed.
		SignalImpl<false, const SharedImage*> signalGeometryChanged;

	private:
		bool downloadIfNeeded() const;

		ImageDescriptor m_descriptor;
		Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
		std::shared_ptr<MemImage> m_mem;
		std::unique_ptr<GpuCopy> m_gl;
		mutable std::mutex m_syncMutex;
		mutable bool m_glNewer = false; ///< the GPU copy holds changes the CPU copy lacks
		bool m_memNewer = false;        ///< the CPU copy holds changes the GPU copy lacks
	};
}

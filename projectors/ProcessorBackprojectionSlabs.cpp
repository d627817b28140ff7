#include "projectors/GlCBCTProjectorPasses.h"
#include "projectors/ProcessorBackprojection.h"
#include "projectors/ProcessorCoverage.h"

#include "host/gl/Texture.h"

#include <algorithm>
#include <stdexcept>

namespace Kestrion::CT::GlCBCTPasses
{
	namespace
	{
		/// Voxels a thread takes at a time in the passes over a slab: a thread that the system
		/// holds back then delays the pass by a chunk, not by its static share of the slab (a
		/// busy core would make the others wait for it), and 128 KiB keeps the scheduling cheap.
		constexpr std::int64_t voxelChunk = std::int64_t(1) << 15;

		/// Where a volume of the processor's backprojection is read and written: its CPU copy
		/// (`memory`), else its GPU copy (`texture`) a slab at a time.
		struct SlabStore
		{
			MemImage* memory = nullptr;
			GL::Texture* texture = nullptr;
		};

		/// Every frame's constants in the passes' groups of `perPass`, each with the slices the
		/// localisation lets its group reach.
		std::vector<detail::ProcessorBackprojectionFrame> weighedFrames(const ProcessorCall& call, const Eigen::Matrix4d& volumeToWorld, const ImageDescriptor& d,
		                                                                int& passes)
		{
			std::vector<detail::ProcessorBackprojectionFrame> weighed;
			passes = 0;
			for (size_t first = 0; first < call.frames.size(); first += static_cast<size_t>(call.perPass), ++passes)
			{
				std::vector<FrameConstants> constants;
				for (size_t n = first; n < std::min(call.frames.size(), first + static_cast<size_t>(call.perPass)); ++n)
					constants.push_back(frameConstants(call.in, call.frames[n], volumeToWorld, call.detector));
				const auto reached = call.localise ? reachedSlices(constants, d, call.fadeOff) : std::pair{0, d.slices - 1};
				for (const auto& c : constants)
					weighed.push_back({backprojectionConstants(c.matrix, d, call.pixels), reached.first, reached.second, {}, c.isocentreDepth});
			}
			return weighed;
		}

		/// The slab of slices [z, z + count) of a volume laid out as `layout`.
		struct SlabOfSlices
		{
			const ImageDescriptor& d;
			const detail::ProcessorBackprojectionVolume& layout;
			int z, count;
		};

		/// Adds a batch of the frames from weighed[next] on that reach the slab (their bands up to
		/// four times the call's slab bytes) to `values` and `sumValues` (null: no sums); returns
		/// where the next batch starts.
		size_t addBandBatch(const ProcessorCall& call, const std::vector<detail::ProcessorBackprojectionFrame>& weighed, size_t next, const SlabOfSlices& slab,
		                    std::vector<std::vector<float>>& bands, std::vector<float>& staging, float* values, float* sumValues)
		{
			const ImageDescriptor& d = slab.d;
			const int z = slab.z, count = slab.count;
			const int width = static_cast<int>(call.pixels.x()), height = static_cast<int>(call.pixels.y());
			std::vector<detail::ProcessorBackprojectionFrame> batch;
			// Where each band's rows come from: the frame's CPU copy (null: read back) and
			// the frame rows [from, to) the band holds.
			struct Source
			{
				const float* pixels;
				SharedImage* image;
				int from, to;
			};
			std::vector<Source> sources;
			std::int64_t bytes = 0;
			const int stride = width + 4;
			const int channels = call.ratio ? 2 : 1;
			for (; next < weighed.size() && (batch.empty() || bytes < 4 * call.slabBytes); ++next)
			{
				auto frame = weighed[next];
				if (frame.lastSlice < z || frame.firstSlice > z + count - 1)
					continue;
				const auto rows = reachedRows({frame.constants}, d, z, z + count - 1, height).value_or(std::pair{0, height - 1});
				const int bandRows = rows.second - rows.first + 1;
				if (bands.size() <= batch.size())
					bands.emplace_back();
				std::vector<float>& band = bands[batch.size()];
				band.resize(size_t(stride) * (bandRows + 4) + detail::bandSpare);
				// The band's rows and the two beyond it on either side, where the frame has them.
				const int from = std::max(0, rows.first - 2), to = std::min(height, rows.second + 3);
				// From the frame's CPU copy where that is current (a solver's residual, which
				// its forward projection summed there, or filtered frames), else read back.
				SharedImage* frameImage = const_cast<SharedImage*>(call.projections->get(call.frames[next]));
				const float* pixels = frameImage->isMemCurrent() && frameImage->memForOverwrite()
				                          ? static_cast<const float*>(frameImage->mem()->rawData()) + size_t(from) * width * channels
				                          : nullptr;
				sources.push_back({pixels, frameImage, from, to});
				frame.band = {band.data(), rows.first, bandRows};
				batch.push_back(frame);
				bytes += std::int64_t(band.size() * sizeof(float));
			}
			// Every value of a band is written: its ring beyond the frame and the spare
			// floats after it with zeros, the rest with the frame's pixels.
			const auto fill = [&](size_t k, const float* pixels) {
				const Source& source = sources[k];
				float* band = bands[k].data();
				const int firstRow = batch[k].band.firstRow, bandRows = batch[k].band.rows;
				const size_t total = size_t(stride) * (bandRows + 4) + detail::bandSpare;
				const size_t begin = size_t(source.from - firstRow + 2) * stride, end = size_t(source.to - firstRow + 2) * stride;
				std::fill(band, band + begin, 0.0f);
				std::fill(band + end, band + total, 0.0f);
				for (int y = source.from; y < source.to; ++y)
				{
					float* dst = band + size_t(y - firstRow + 2) * stride;
					const float* src = pixels + size_t(y - source.from) * width * channels;
					dst[0] = dst[1] = dst[width + 2] = dst[width + 3] = 0.0f;
					dst += 2;
					if (call.ratio)
						for (int x = 0; x < width; ++x)
							dst[x] = src[2 * x + 1] != 0.0f ? src[2 * x] / src[2 * x + 1] : 0.0f;
					else
						std::copy(src, src + width, dst);
				}
			};
			// Frames only on the GPU are read back on this thread, which has the context.
			for (size_t k = 0; k < sources.size(); ++k)
				if (!sources[k].pixels)
				{
					const Source& source = sources[k];
					staging.resize(size_t(width) * (source.to - source.from) * channels);
					if (!textureOf(source.image).downloadRows(source.from, source.to - source.from, staging.data()))
						throw std::runtime_error("The frames could not be read back for the backprojection");
					fill(k, staging.data());
				}
			// The others are copied by all threads: one thread moves the bands at a fraction
			// of the memory's rate.
			const std::int64_t filled = std::int64_t(sources.size());
#pragma omp parallel for schedule(dynamic, 4)
			for (std::int64_t k = 0; k < filled; ++k)
				if (sources[size_t(k)].pixels)
					fill(size_t(k), sources[size_t(k)].pixels);
			if (!batch.empty())
				detail::addProcessorBackprojection(batch, slab.layout, call.pixels, 0.0, call.nearest, z, count, values, sumValues, call.valuesAtIsocentre,
				                                   call.sumsAtIsocentre);
			return next;
		}

		/// The slab's sums `added` into the volume: they replace its slices, or with `scale` = s
		/// the slices' values plus s times them.
		void writeSlab(const SlabStore& store, const SlabOfSlices& slab, std::vector<float>& added, std::optional<double> scale, std::vector<float>& previous)
		{
			const size_t slabStart = size_t(slab.d.width) * slab.d.height * size_t(slab.z);
			// Spread over the threads, as the sums were: one thread streams a slab at a
			// fraction of the memory's rate. In memory the slab is updated in one pass.
			const std::int64_t n = std::int64_t(added.size());
			float* sum = added.data();
			if (store.memory)
			{
				float* voxels = static_cast<float*>(store.memory->rawData()) + slabStart;
				const float s = scale ? static_cast<float>(*scale) : 0.0f;
				const bool add = scale.has_value();
#pragma omp parallel for schedule(dynamic, voxelChunk)
				for (std::int64_t i = 0; i < n; ++i)
					voxels[i] = add ? voxels[i] + s * sum[i] : sum[i];
				return;
			}
			if (scale)
			{
				previous.resize(added.size());
				if (!store.texture->downloadSlices(slab.z, slab.count, previous.data()))
					throw std::runtime_error("The volume could not be read back for the backprojection");
				const float* before = previous.data();
				const float s = static_cast<float>(*scale);
#pragma omp parallel for schedule(dynamic, voxelChunk)
				for (std::int64_t i = 0; i < n; ++i)
					sum[i] = before[i] + s * sum[i];
			}
			if (!store.texture->uploadSlices(slab.z, slab.count, added.data()))
				throw std::runtime_error("The backprojection could not be written into the volume");
		}

		/// values := values / divisor voxel by voxel over the slab, zero where the divisor is zero.
		void divideSlab(const SlabStore& divisor, const SlabOfSlices& slab, std::vector<float>& values, std::vector<float>& previous)
		{
			const size_t slabStart = size_t(slab.d.width) * slab.d.height * size_t(slab.z);
			const float* divisors = divisor.memory ? static_cast<const float*>(divisor.memory->rawData()) + slabStart : nullptr;
			if (!divisor.memory)
			{
				previous.resize(values.size());
				if (!divisor.texture->downloadSlices(slab.z, slab.count, previous.data()))
					throw std::runtime_error("The divisor could not be read back for the backprojection");
				divisors = previous.data();
			}
			const std::int64_t n = std::int64_t(values.size());
			float* quotient = values.data();
#pragma omp parallel for schedule(dynamic, voxelChunk)
			for (std::int64_t i = 0; i < n; ++i)
				quotient[i] = divisors[i] != 0.0f ? quotient[i] / divisors[i] : 0.0f;
		}

		void zeroed(std::vector<float>& v, size_t size)
		{
			v.resize(size);
			float* p = v.data();
#pragma omp parallel for schedule(dynamic, voxelChunk)
			for (std::int64_t i = 0; i < std::int64_t(size); ++i)
				p[i] = 0.0f;
		}
	}

	int backprojectOnProcessor(const ProcessorCall& call, const Eigen::Matrix4d& volumeToWorld, SharedImage& target, std::optional<double> accumulate,
	                           SharedImage* sums, const SharedImage* divisor)
	{
		const ImageDescriptor& d = target.descriptor();
		// A volume whose CPU copy is current (a solver's, which its forward projection read
		// there) is read and written there, which then becomes the current copy: where the next
		// reader is the processor too, nothing goes through the driver. Otherwise the slabs go
		// through the driver, and no CPU copy of the whole volume need be held (FDK's bound).
		const auto onMemory = [](SharedImage* image) { return image && image->isMemCurrent() && image->memForOverwrite(); };
		const bool targetOnMemory = onMemory(&target) && (!sums || onMemory(sums));
		const SlabStore targetStore{targetOnMemory ? target.memForOverwrite() : nullptr, targetOnMemory ? nullptr : &textureOf(&target)};
		const SlabStore sumsStore{targetOnMemory && sums ? sums->memForOverwrite() : nullptr, targetOnMemory || !sums ? nullptr : &textureOf(sums)};
		const MemImage* divisorMem = divisor && onMemory(const_cast<SharedImage*>(divisor)) ? divisor->mem() : nullptr;
		const SlabStore divisorStore{const_cast<MemImage*>(divisorMem), divisor && !divisorMem ? &textureOf(const_cast<SharedImage*>(divisor)) : nullptr};
		// Written slab by slab: whatever the slabs wrote is the volume's, also when a
		// cancellation ends the call.
		struct Written
		{
			SharedImage& target;
			SharedImage* sums;
			bool onMemory;
			~Written()
			{
				for (SharedImage* image : {&target, sums})
					if (image && onMemory)
						image->setDirtyMem();
					else if (image)
						image->setDirtyGl();
			}
		} written{target, sums, targetOnMemory};
		int passes = 0;
		const std::vector<detail::ProcessorBackprojectionFrame> weighed = weighedFrames(call, volumeToWorld, d, passes);
		const detail::ProcessorBackprojectionVolume layout{Eigen::Vector3i(d.width, d.height, d.slices), d.spacing, extentOf(d)};
		const size_t sliceSize = size_t(d.width) * d.height;
		const int slabSlices = static_cast<int>(std::clamp<std::int64_t>(call.slabBytes / std::int64_t(sliceSize * sizeof(float)), 1, d.slices));
		std::vector<float> values, sumValues, previous, staging;
		std::vector<std::vector<float>> bands;
		for (int z = 0; z < d.slices; z += slabSlices)
		{
			const SlabOfSlices slab{d, layout, z, std::min(slabSlices, d.slices - z)};
			zeroed(values, sliceSize * slab.count);
			if (sums)
				zeroed(sumValues, sliceSize * slab.count);
			// A plain number's backprojection needs no pass over the frames' pixels.
			if (call.constant && detail::coverageWithoutBackprojection())
				detail::addProcessorCoverage(weighed, layout, call.pixels, *call.constant, call.nearest, z, slab.count, values.data(), call.valuesAtIsocentre);
			else if (call.constant)
				detail::addProcessorBackprojection(weighed, layout, call.pixels, *call.constant, call.nearest, z, slab.count, values.data(), nullptr,
				                                   call.valuesAtIsocentre);
			// The frames that reach the slab, a batch of bands at a time.
			for (size_t next = 0; next < weighed.size() && !call.constant;)
				next = addBandBatch(call, weighed, next, slab, bands, staging, values.data(), sums ? sumValues.data() : nullptr);
			if (divisor)
				divideSlab(divisorStore, slab, values, previous);
			writeSlab(targetStore, slab, values, accumulate, previous);
			if (sums)
				writeSlab(sumsStore, slab, sumValues, 1.0, previous);
			if (call.cancelled && call.cancelled())
				throw PassesCancelled();
		}
		return passes;
	}
}

#include "projectors/GlCBCTProjector.h"
#include "projectors/GlCBCTProjectorPasses.h"
#include "projectors/SlabExpression.h"

#include "host/core/Log.h"
#include "host/gl/CurrentContext.h"
#include "host/gl/Deformation.h"
#include "host/gl/Limits.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "imagemath/CombineChannels.h"
#include "imagemath/PolyWrapper.h"
#include "imagemath/Scalar.h"
#include "projectors/ProcessorForwardProjection.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

#include <algorithm>
#include <stdexcept>

namespace Kestrion::CT::GlCBCTPasses
{
	/// An input (v, c) of two channels whose second is a plain number c, as the row sums that a
	/// solver projects beside its volume: v as an expression of its own and c. Nullopt for
	/// anything else (v must be a plain read of a set).
	struct ConstantSecondChannel
	{
		std::unique_ptr<ImageMath::ExprBase> first;
		double value = 0.0;
	};


	namespace
	{
		// Rays of a detector column followed by one forward invocation, which share their lookups
		// while they lie less than two voxels apart along z: four adjacent rows do so where a row
		// spans less than two thirds of a voxel at the volume's far side (the usual cone-beam
		// setting); elsewhere each ray reads its own lookups, correct but slower.
		constexpr int raysPerInvocation = 4;

		// Frames projected by one forward dispatch, each through its own image unit beside the
		// volume's: at most eight, fewer where the driver has fewer units (OpenGL 4.3 guarantees
		// eight to a compute shader).
		constexpr int maxFramesPerDispatch = 8;

		// Texels of a column of the regrouped volume filled by one invocation (LAYERS in GlCBCTProjectorColumns.comp).
		constexpr int columnLayersPerInvocation = 16;

		std::optional<ConstantSecondChannel> constantSecondChannel(const ImageMath::ExprBase& input)
		{
			const auto* wrapper = dynamic_cast<const ImageMath::internal::GlExprInterface*>(&input);
			if (!wrapper || wrapper->children().size() != 1)
				return std::nullopt;
			const auto* combined = dynamic_cast<const ImageMath::internal::CombineChannelsBase*>(wrapper->children().front());
			if (!combined)
				return std::nullopt;
			const auto operands = combined->operands();
			if (operands.size() != 2)
				return std::nullopt;
			std::optional<double> value;
			if (const auto* f = dynamic_cast<const ImageMath::Scalar<float>*>(operands[1]))
				value = f->value();
			else if (const auto* d = dynamic_cast<const ImageMath::Scalar<double>*>(operands[1]))
				value = d->value();
			if (!value || !std::isfinite(*value))
				return std::nullopt;
			ConstantSecondChannel split;
			split.value = *value;
			if (const auto* leaf = dynamic_cast<const ImageMath::ConstSetLeaf*>(operands[0]); leaf && leaf->imgDesc().channels == 1)
				split.first = std::make_unique<ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf>>(*leaf);
			else if (const auto* leaf = dynamic_cast<const ImageMath::SetLeaf*>(operands[0]); leaf && leaf->imgDesc().channels == 1)
				split.first = std::make_unique<ImageMath::internal::PolyWrapper<ImageMath::SetLeaf>>(*leaf);
			else
				return std::nullopt;
			return split;
		}

		/// An update Variable - (b, 0) of a forward projection into out, b a plain read of a set
		/// other than out (a solver's residual beside its row sums): the passes then start from
		/// (0, 0) - (b, 0) in out itself and add the projection to it, which gives what the update
		/// gives where each pixel receives one pass, with no scratch images and no pass after them.
		using Residual = std::remove_const_t<decltype(ImageMath::Variable(2) - ImageMath::combineChannels(std::declval<ImageMath::ConstSetLeaf>(),
		                                                                                                      std::declval<ImageMath::Scalar<float>>()))>;

		const Residual* residualUpdate(const ImageMath::ExprBase* update, const SharedImageSet& out)
		{
			const auto* residual = dynamic_cast<const ImageMath::internal::PolyWrapper<Residual>*>(update);
			if (!residual)
				return nullptr;
			const auto operands = residual->tree().rhsExpr().operands();
			const auto* leaf = operands.size() == 2 ? dynamic_cast<const ImageMath::ConstSetLeaf*>(operands[0]) : nullptr;
			const auto* zero = operands.size() == 2 ? dynamic_cast<const ImageMath::Scalar<float>*>(operands[1]) : nullptr;
			if (!leaf || !zero || zero->value() != 0.0f || !leaf->set() || leaf->set() == &out || leaf->isBlock())
				return nullptr;
			return &residual->tree();
		}

		/// The texels of one column of the forward pass's regrouped copy of `slices` slices: texel m
		/// holds slices 4 m - 1 to 4 m + 2, and a lookup at any slice j from -1 on reads texels
		/// (j + 1) / 4 and the next.
		int columnTexels(int slices) { return slices / 4 + 2; }

		/// Fills `texture` with one channel of a slab of a volume image regrouped along z for the
		/// forward pass (see GlCBCTProjectorColumns.comp): four voxels along z a texel, z running
		/// along the texture's rows and y over its layers, a ring of zeros around each slice. The
		/// texture holds `depth` slices (the deepest slab's) and is made anew only when that size
		/// changes: a solver projects a volume of the same size again and again, and a new texture
		/// of that size costs its allocation each time.
		/// With a second texture (`pair`), channels 0 and 1 are regrouped in the same dispatch, each
		/// voxel read once, into `texture` and `pair`; `channel` is then not used.
		void fillColumns(GL::ProgramCache& cache, GL::Texture& volume, int channel, const SlicesSlab& slab, int depth, unsigned int& texture,
		                 Eigen::Vector3i& size, const Deformation* deformation, const SharedImage* deformed, bool interpolate, unsigned int* pair = nullptr,
		                 Eigen::Vector3i* pairSize = nullptr)
		{
			const Eigen::Vector3i stored(columnTexels(depth), volume.width() + 2, volume.height() + 2);
			allocateArray(texture, size, stored, "the forward projection's regrouped volume");
			if (pair)
				allocateArray(*pair, *pairSize, stored, "the forward projection's regrouped volume");
			const std::string name = "deformIn";
			GL::Program& p = computeProgram(cache, "GlCBCTProjectorColumns.comp",
			                                std::string(pair ? "#define PAIR\n" : "") +
			                                    (deformation ? "#define DEFORM_IN\n" + includeText(name, deformation->instanceCode(name)) : std::string()));
			volume.bind(0);
			// A deformed volume is sampled between voxels, zero beyond its faces.
			std::optional<GL::Sampler> sampler;
			if (deformation)
			{
				sampler.emplace(GL_CLAMP_TO_BORDER);
				if (!interpolate)
				{
					glSamplerParameteri(sampler->id(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
					glSamplerParameteri(sampler->id(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
				}
				sampler->bind(0);
				p.releaseTextureUnits();
				p.reserveTextureUnits(1);
				setDeformationArguments(p, *deformation, name, deformed);
				p.setArgument("_vbox", extentOf(volume.descriptor()));
				p.setArgument("_spacing", volume.descriptor().spacing);
			}
			p.setArgument("_volume", 0);
			p.setArgument("_channel", channel);
			p.setArgument("_firstSlice", slab.first);
			p.setArgument("_slices", slab.count);
			p.use();
			glBindImageTexture(0, texture, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA32F);
			if (pair)
				glBindImageTexture(1, *pair, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA32F);
			glDispatchCompute(static_cast<GLuint>((stored.y() + 7) / 8), static_cast<GLuint>((stored.z() + 7) / 8),
			                  static_cast<GLuint>((stored.x() + columnLayersPerInvocation - 1) / columnLayersPerInvocation));
			glBindImageTexture(0, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA32F);
			if (pair)
				glBindImageTexture(1, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA32F);
			// The forward pass reads the columns through image loads.
			glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
			if (sampler)
				GL::Sampler::unbind(0);
			for (int unit = 1; unit < p.reservedTextureUnits(); ++unit)
				glBindTextureUnit(static_cast<GLuint>(unit), 0);
			p.releaseTextureUnits();
		}

		/// The detector rows (of `height`) whose rays a forward pass of the slab's voxels reaches in
		/// frames with these backprojection constants: a voxel adds to the samples less than a voxel
		/// from its centre along each axis, so the box reaches a voxel beyond the outermost centres.
		std::optional<std::pair<int, int>> forwardRows(const std::vector<Eigen::Matrix4d>& frames, const ImageDescriptor& d, const SlicesSlab& slab, int height)
		{
			const Eigen::Vector3d half = 0.5 * (extentOf(d) + d.spacing);
			return rowsOfBox(frames, Eigen::Vector3d(-half.x(), -half.y(), sliceCentre(d, slab.first - 1)),
			                 Eigen::Vector3d(half.x(), half.y(), sliceCentre(d, slab.first + slab.count)), height);
		}

		/// The rows of the given frames of `projections` that a forward pass of the slab reaches
		/// (the union over the frames, each of its own size), nullopt where any frame's cannot be
		/// bounded.
		std::optional<std::pair<int, int>> rowsReached(const SharedImageSet& projections, const std::vector<int>& frames, const Eigen::Matrix4d& volumeToWorld,
		                                               const Detector& detector, const ImageDescriptor& d, const SlicesSlab& slab)
		{
			std::optional<std::pair<int, int>> rows;
			for (int i : frames)
			{
				const ImageDescriptor& f = projections.get(i)->descriptor();
				const Eigen::Matrix4d c = backprojectionConstants(frameConstants(projections, i, volumeToWorld, detector).matrix, d, Eigen::Vector2d(f.width, f.height));
				const auto reached = forwardRows({c}, d, slab, f.height);
				if (!reached)
					return std::nullopt;
				rows = rows ? std::pair{std::min(rows->first, reached->first), std::max(rows->second, reached->second)} : *reached;
			}
			return rows;
		}

	}

	/// What one forward projection has decided before its passes run.
	struct ForwardPlan
	{
		Detector detector;
		/// The input's channels, projected into as many of the result.
		int channels = 1;
		std::vector<int> inputs, frames;
		std::shared_ptr<const Deformation> deformIn, deformOut;
		/// (v, c) with a number c: only v is read; c's share follows from where a lookup falls.
		std::optional<ConstantSecondChannel> split;
		int volumeChannels = 1;
		/// The volumes the passes read: the input's own, or the input evaluated into `evaluated`.
		std::unique_ptr<SharedImageSet> evaluated;
		const SharedImageSet* volumes = nullptr;
		/// An input that gives its values a few slices at a time, evaluated in the processor's
		/// pass where that pass takes the call (the volumes then stand for their own layout).
		const SlabExpression* slabInput = nullptr;
		/// Two channels projected together, from two regrouped copies bound side by side.
		bool pair = false;
		/// A residual update made in out itself; null for any other update.
		const Residual* residual = nullptr;
		/// Where the passes add: out itself, or scratch images (`scratch`) that reach out after them.
		std::unique_ptr<SharedImageSet> scratch;
		SharedImageSet* result = nullptr;
		int columnImages = 1;
		int framesPerDispatch = 1;
		GL::Program* program = nullptr;
		Eigen::Vector2i pixels = Eigen::Vector2i::Zero();
		/// Summed by the processor's loops instead of the driver's passes.
		bool onProcessor = false;
	};
}

namespace Kestrion::CT
{
	Status GlCBCTProjector::apply(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTPasses;
		Status failure = Status::Success;
		const auto detector = detectorOf(out, failure);
		if (!detector)
			return failure;
		if (in.empty())
		{
			Log::log(Log::Error, logCategory, "The volume set has no images to project");
			return Status::Invalid;
		}
		try
		{
			GL::StateGuard state;
			ForwardPlan plan = planForward(input, in, out, update, *detector);
			return runForward(plan, in, out, update);
		}
		catch (const std::exception& e)
		{
			unbindImages(maxFramesPerDispatch + 2);
			Log::log(Log::Error, logCategory, e.what());
			return Status::Invalid;
		}
	}

	GlCBCTPasses::ForwardPlan GlCBCTProjector::planForward(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out,
	                                                       const ImageMath::ExprBase* update, const GlCBCTPasses::Detector& detector) const
	{
		using namespace GlCBCTPasses;
		ForwardPlan plan;
		plan.detector = detector;
		// A volume of several channels (as (x, 1) for data and row sums together) gives
		// projections of as many channels in the same pass.
		const int channels = plan.channels = std::clamp(input.imgDesc().channels, 1, 4);
		// A voxel outside its image's mask contributes nothing: the volumes are read from a copy
		// with those voxels zero.
		const auto& inputs = plan.inputs = selectedIndices(in);
		const bool masked = std::any_of(inputs.begin(), inputs.end(), [&](int j) { return usableMask(in, j, p_useMaskInputApply.value()) != nullptr; });
		plan.deformIn = inputDeformation(in);
		plan.deformOut = outputDeformation(out);
		// (v, c) with a number c, as data and row sums: c's share of a lookup follows from where
		// the lookup falls, so only v is evaluated, regrouped and read. Not where masks or a
		// deformation of the volume would make c's share depend on more than the box.
		if (channels == 2 && !masked && !plan.deformIn)
			plan.split = constantSecondChannel(input);
		const auto& split = plan.split;
		plan.volumeChannels = split ? 1 : channels;
		// An input that gives its values a few slices at a time is evaluated in the processor's
		// pass where that pass takes the call; otherwise it is evaluated first, as any other.
		plan.slabInput = !masked && !plan.deformIn && !split ? dynamic_cast<const SlabExpression*>(&input) : nullptr;
		plan.volumes = plan.slabInput ? &in : &inputFrames(split ? *split->first : input, in, plan.volumeChannels, plan.evaluated, m_scratch[0], masked);
		const SharedImageSet& volumes = *plan.volumes;
		for (int j : inputs)
			if (const auto mask = usableMask(in, j, p_useMaskInputApply.value()))
				applyMask(*m_maskCache, *mask, "maskIn", *volumes.get(j), channels);
		// Two channels (the basis-material densities) are projected together: each ray is set up
		// once and each lookup serves both, from two regrouped copies bound side by side.
		const bool pair = plan.pair = channels == 2 && !split;
		// A residual update is made in out itself where every pixel receives a single pass (one
		// volume image, its channels in one pass) and no mask clears pixels after the passes.
		plan.residual = inputs.size() == 1 && (channels == 1 || pair || split) && holdsPlainFloats(out, channels, false) &&
		                        !usableMask(out, -1, p_useMaskOutputApply.value())
		                    ? residualUpdate(update, out)
		                    : nullptr;
		plan.result = plan.residual ? &out : &passTarget(out, channels, update, plan.scratch, m_scratch[1]);
		plan.columnImages = pair ? 2 : 1;
		plan.framesPerDispatch = std::clamp(imageUnits() - plan.columnImages, 1, maxFramesPerDispatch);
		std::string defines = std::string("#define ROWS ") + std::to_string(raysPerInvocation) + "\n#define FRAMES " + std::to_string(plan.framesPerDispatch) +
		                      "\n#define TARGET_FORMAT " + imageFormat(channels) + "\n";
		if (pair)
			defines += "#define PAIR\n";
		if (split)
			defines += "#define CONSTANT_PAIR\n";
		if (detector.cylindrical)
			defines += "#define CYLINDRICAL_DETECTOR\n";
		if (!p_interpolateInputApply.value())
			defines += "#define NEAREST_INPUT\n";
		if (plan.deformOut)
			defines += "#define DEFORM_OUT\n" + includeText("deformOut", plan.deformOut->instanceCode("deformOut"));
		const auto& frames = plan.frames = selectedIndices(out);
		const SharedImageSet& result = *plan.result;
		// A software driver runs the passes on the processor in any case, slower than loops
		// made for it: there the volumes are read back and the projections summed on the
		// processor where every frame's detector columns are parallel to the volumes' z axis.
		// Float frames of one channel, or two for a pair or a volume beside a number; frames
		// of one size.
		const Eigen::Vector2i pixels = plan.pixels = frames.empty() ? Eigen::Vector2i::Zero()
		                                                            : Eigen::Vector2i(result.get(frames.front())->descriptor().width, result.get(frames.front())->descriptor().height);
		bool onProcessor = m_forwardOnProcessor && !frames.empty() && !plan.deformIn && !plan.deformOut && !detector.cylindrical &&
		                   (channels == 1 || pair || split) && GL::rendersInSoftware();
		for (size_t n = 0; n < frames.size() && onProcessor; ++n)
		{
			const ImageDescriptor& f = result.get(frames[n])->descriptor();
			onProcessor = f.pixelType == PixelType::Float && f.channels == channels && f.slices == 1 && f.width == pixels.x() && f.height == pixels.y();
		}
		for (size_t n = 0; n < inputs.size() && onProcessor; ++n)
		{
			const ImageDescriptor& d = volumes.get(inputs[n])->descriptor();
			onProcessor = plan.slabInput || (d.pixelType == PixelType::Float && d.channels == plan.volumeChannels);
			for (size_t f = 0; f < frames.size() && onProcessor; ++f)
			{
				const Eigen::Matrix4d matrix = frameConstants(out, frames[f], in.get(inputs[n])->matrixToWorld(), detector).matrix;
				onProcessor = detail::suitsProcessorForwardProjection(voxelToPixel(matrix, d, pixels.cast<double>()), Eigen::Vector3i(d.width, d.height, d.slices), pixels);
			}
		}
		plan.onProcessor = onProcessor;
		if (plan.slabInput && !onProcessor)
		{
			plan.volumes = &inputFrames(input, in, plan.volumeChannels, plan.evaluated, m_scratch[0], masked);
			plan.slabInput = nullptr;
		}
		// Built only for the driver's passes: a software driver's run on the processor would
		// compile it for nothing, which costs most on an empty shader cache. A plug-in without
		// the shader still fails on every driver, not only where the passes run.
		if (onProcessor)
			requireShader("GlCBCTProjectorForward.comp");
		else
			plan.program = &computeProgram(*m_forwardCache, "GlCBCTProjectorForward.comp", defines);
		return plan;
	}

	Status GlCBCTProjector::runForward(GlCBCTPasses::ForwardPlan& plan, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTPasses;
		SharedImageSet& result = *plan.result;
		if (plan.residual)
		{
			// On the processor the sums are added into the frames' CPU copies: the data are
			// subtracted there too.
			const ImageMath::SetLeaf plainTarget(&out, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
			ImageMath::SetLeaf target(&out, plainTarget, plan.onProcessor ? ImageMath::CpuOnly : plainTarget.deviceStrategy());
			if (!target.assign(ImageMath::Scalar<float>(0.0f) - plan.residual->rhsExpr()))
				throw std::runtime_error("The residual's projections could not be written into the output");
			// The passes read what the assignment stored.
			glMemoryBarrier(GL_ALL_BARRIER_BITS);
		}
		else if (!plan.onProcessor)
			for (int i : plan.frames)
				GL::clearTexture(textureOf(result.get(i)).id());
		m_lastForwardOnProcessor = plan.onProcessor;
		if (plan.onProcessor)
		{
			if (!m_forwardLines)
				m_forwardLines = std::make_unique<detail::ForwardLines>();
			const ProcessorForwardCall call{*plan.volumes,
			                                in,
			                                plan.inputs,
			                                out,
			                                result,
			                                plan.frames,
			                                plan.detector,
			                                plan.pixels,
			                                plan.channels,
			                                plan.split ? std::optional<float>(static_cast<float>(plan.split->value)) : std::nullopt,
			                                !p_interpolateInputApply.value(),
			                                plan.residual != nullptr,
			                                m_slabbedColumnsFrom,
			                                [this] { return watchesCancellation() && cancelled(); },
			                                plan.slabInput};
			if (!projectOnProcessor(call, *m_forwardLines))
				return Status::Cancelled;
		}
		bool stopped = false;
		// Each channel of each selected volume image adds its projections into the frames,
		// so that only one regrouped copy of the volume exists at a time. A large volume is
		// regrouped and projected a slab of slices at a time: a sample is linear in the voxels,
		// so the slabs' projections, each with the voxels of the others zero, add up to the
		// volume's, while the copy stays within what the GPU holds.
		for (int j : plan.onProcessor ? std::vector<int>() : plan.inputs)
		{
			const size_t slabs = forwardSlabsOf(plan.volumes->get(j)->descriptor(), m_slabbedColumnsFrom).size();
			for (int channel = 0; channel < (plan.pair || plan.split ? 1 : plan.channels) && !stopped; ++channel)
				for (size_t slab = 0; slab < slabs && !stopped; ++slab)
					stopped = !projectSlabInPasses(plan, in, out, j, channel, static_cast<int>(slab));
		}
		glMemoryBarrier(GL_ALL_BARRIER_BITS);
		if (GL::Program* p = plan.program)
		{
			unbindImages(plan.framesPerDispatch + plan.columnImages);
			for (int unit = 0; unit < p->reservedTextureUnits(); ++unit)
				glBindTextureUnit(static_cast<GLuint>(unit), 0);
			p->releaseTextureUnits();
		}
		if (stopped)
			return Status::Cancelled;
		if (!plan.onProcessor)
			for (int i : plan.frames)
				result.get(i)->setDirtyGl();
		// A pixel outside the projections' mask receives nothing.
		if (const auto mask = usableMask(out, -1, p_useMaskOutputApply.value()))
			for (int i : plan.frames)
				applyMask(*m_maskCache, *mask, "maskOut", *result.get(i), plan.channels);
		if (plan.scratch)
			writeResult(*plan.scratch, out, update);
		GL::finish();
		return Status::Success;
	}

	bool GlCBCTProjector::projectSlabInPasses(const GlCBCTPasses::ForwardPlan& plan, const SharedImageSet& in, SharedImageSet& out, int j, int channel,
	                                          int slabIndex) const
	{
		using namespace GlCBCTPasses;
		const Detector& detector = plan.detector;
		const SharedImageSet& volumes = *plan.volumes;
		const std::vector<int>& frames = plan.frames;
		const int framesPerDispatch = plan.framesPerDispatch;
		GL::Program& p = *plan.program;
		const ImageDescriptor& d = volumes.get(j)->descriptor();
		const std::vector<SlicesSlab> slabs = forwardSlabsOf(d, m_slabbedColumnsFrom);
		const SlicesSlab& slab = slabs[static_cast<size_t>(slabIndex)];
		fillColumns(*m_forwardCache, textureOf(volumes.get(j)), channel, slab, slabs.front().count, m_columns, m_columnsSize, plan.deformIn.get(), in.get(-1),
		            p_interpolateInputApply.value(), plan.pair ? &m_columnsPair : nullptr, &m_columnsPairSize);
		glBindImageTexture(static_cast<GLuint>(framesPerDispatch), m_columns, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA32F);
		if (plan.pair)
			glBindImageTexture(static_cast<GLuint>(framesPerDispatch + 1), m_columnsPair, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA32F);
		if (plan.deformOut)
		{
			p.releaseTextureUnits();
			setDeformationArguments(p, *plan.deformOut, "deformOut", out.get(-1));
			p.setArgument("_pixelSpacing", Eigen::Vector2d(out.get(-1)->descriptor().spacing.head<2>()));
		}
		// The slab is placed as a volume of its own: its box about its centre, which
		// lies off the volume's centre along z.
		Eigen::Vector3d box = extentOf(d);
		box.z() = slab.count * d.spacing.z();
		Eigen::Affine3d slabToVolume(Eigen::Translation3d(0.0, 0.0, (slab.first + 0.5 * slab.count) * d.spacing.z() - 0.5 * extentOf(d).z()));
		const Eigen::Matrix4d slabToWorld = in.get(j)->matrixToWorld() * slabToVolume.matrix();
		p.setArgument("_channel", channel);
		if (plan.split)
			p.setArgument("_pairConstant", plan.split->value);
		p.setArgument("_volumeSize", Eigen::Vector3i(d.width, d.height, slab.count));
		p.setArgument("_vbox", box);
		p.setArgument("_spacing", d.spacing);
		p.use();
		bool stopped = false;
		for (size_t first = 0; first < frames.size() && !stopped; first += framesPerDispatch)
		{
			const size_t count = std::min(frames.size() - first, static_cast<size_t>(framesPerDispatch));
			std::vector<Eigen::Matrix4d> matInv;
			std::vector<float> offset, radius, ratio, principalPoint;
			int width = 0, height = 0;
			for (size_t f = 0; f < count; ++f)
			{
				const int i = frames[first + f];
				const FrameConstants c = frameConstants(out, i, slabToWorld, detector);
				matInv.push_back(c.matrix.inverse());
				offset.insert(offset.end(), {float(c.offset.x()), float(c.offset.y())});
				radius.push_back(float(c.radius));
				ratio.push_back(float(c.ratio));
				principalPoint.insert(principalPoint.end(), {float(c.principalPoint.x()), float(c.principalPoint.y())});
				GL::Texture& target = textureOf(plan.result->get(i));
				glBindImageTexture(static_cast<GLuint>(f), target.id(), 0, GL_FALSE, 0, GL_READ_WRITE, target.format().internalFormat);
				width = std::max(width, target.width());
				height = std::max(height, target.height());
			}
			p.setArgument("_matInv", matInv);
			if (detector.cylindrical)
			{
				p.setArgument("_offsetCurvature", offset);
				p.setArgument("_radiusCurvature", radius);
				p.setArgument("_detVerRatio", ratio);
				p.setArgument("_principalPoint", principalPoint);
			}
			// A slab's rays cross a band of the rows: only its groups are dispatched, so
			// that the driver's threads, each given a run of groups, share the work.
			const auto band = slabs.size() > 1 && !detector.cylindrical && !plan.deformOut
			                      ? rowsReached(out, std::vector<int>(frames.begin() + first, frames.begin() + first + count), in.get(j)->matrixToWorld(), detector, d, slab)
			                      : std::nullopt;
			const int firstRow = band ? band->first : 0;
			p.setArgument("_firstRow", firstRow);
			p.setArgument("_columnsLast", band.has_value());
			// Frames of other sizes leave the groups beyond their own size idle.
			const int groups = ((band ? band->second + 1 : height) - firstRow + raysPerInvocation - 1) / raysPerInvocation;
			const GLuint columnGroups = static_cast<GLuint>((width + 7) / 8), rowGroups = static_cast<GLuint>((groups + 7) / 8);
			glDispatchCompute(static_cast<GLuint>(count), band ? rowGroups : columnGroups, band ? columnGroups : rowGroups);
			// Issued passes run on their own: a cancellation is seen once the pass has run.
			if (watchesCancellation())
			{
				GL::finish();
				stopped = cancelled();
			}
		}
		// The next slab, channel or image adds to what this one stored, and its
		// regrouping overwrites the copy these dispatches read.
		glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
		return !stopped;
	}
}

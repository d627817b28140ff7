#include "projectors/GlCBCTProjector.h"
#include "projectors/GlCBCTProjectorPasses.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/Resource.h"
#include "host/gl/CurrentContext.h"
#include "host/gl/Deformation.h"
#include "host/gl/GlError.h"
#include "host/gl/GlMask.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/Limits.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/StoredTexels.h"
#include "host/gl/Texture.h"
#include "host/lib/ImageMathGlsl.h"
#include "host/lib/Mask.h"
#include "imagemath/Array.h"
#include "imagemath/PolyWrapper.h"
#include "operators/OutputUpdate.h"
#include "projectors/ProcessorForwardProjection.h"

#include <Eigen/LU>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Kestrion::CT::GlCBCTPasses
{
	namespace
	{
		constexpr unsigned int glMaxCombinedTextureImageUnits = 0x8B4D;
		constexpr unsigned int glMaxTextureImageUnits = 0x8872;
		constexpr unsigned int glMaxComputeTextureImageUnits = 0x91BC;
		constexpr unsigned int glMaxImageUnits = 0x8F38;
		constexpr unsigned int glMaxComputeImageUniforms = 0x91BD;
		constexpr unsigned int glMaxCombinedImageUniforms = 0x90CF;
		constexpr unsigned int glMaxCombinedShaderOutputResources = 0x8F39;

		std::string shaderText(const char* name)
		{
			auto buffer = Resource::query(std::string("KestrionCT/") + name);
			if (!buffer)
				throw std::runtime_error(std::string("Shader KestrionCT/") + name + " is not available");
			return std::string(buffer->text());
		}

		/// A GL texture name deleted on every path.
		struct OwnedTexture
		{
			unsigned int id = 0;
			~OwnedTexture()
			{
				if (id)
					glDeleteTextures(1, &id);
			}
		};

		/// A mask without a GL form asked position by position (it must not need pixel values,
		/// which live on the GPU) into an 8-bit texture of the image's size.
		void uploadExplicitMask(const Mask& mask, const GL::Texture& image, OwnedTexture& texture)
		{
			if (mask.requiresPixelValue())
				throw std::runtime_error("A mask that needs pixel values and has no GL form cannot take part in a projection");
			const Eigen::Vector3i size(image.width(), image.height(), image.is3D() ? image.slices() : 1);
			std::vector<std::uint8_t> values(static_cast<size_t>(size.prod()));
			const float none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
			size_t k = 0;
			for (int z = 0; z < size.z(); ++z)
				for (int y = 0; y < size.y(); ++y)
					for (int x = 0; x < size.x(); ++x)
						values[k++] = mask.maskValue(Eigen::Vector3i(x, y, z), none);
			glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
			if (image.is3D())
			{
				glCreateTextures(GL_TEXTURE_3D, 1, &texture.id);
				glTextureStorage3D(texture.id, 1, GL_R8UI, size.x(), size.y(), size.z());
				glTextureSubImage3D(texture.id, 0, 0, 0, 0, size.x(), size.y(), size.z(), GL_RED_INTEGER, GL_UNSIGNED_BYTE, values.data());
			}
			else
			{
				glCreateTextures(GL_TEXTURE_2D, 1, &texture.id);
				glTextureStorage2D(texture.id, 1, GL_R8UI, size.x(), size.y());
				glTextureSubImage2D(texture.id, 0, 0, 0, size.x(), size.y(), GL_RED_INTEGER, GL_UNSIGNED_BYTE, values.data());
			}
		}

		/// Scratch images above this total are not kept from one call to the next.
		constexpr std::int64_t keptScratchBytes = std::int64_t(1) << 30;

		/// Float images in the layout of `set` for values that only its selected frames need: each
		/// selected frame has its own image, the others share one, so that a call on a subset of
		/// frames costs what the subset costs, not what the whole set would. Images of the right
		/// layout are taken from `kept` (the previous call's), which then holds this call's: a
		/// solver calls with the same layouts again and again, and a new image costs its zeroed
		/// memory and texture each time.
		std::unique_ptr<SharedImageSet> selectedFramesLike(const SharedImageSet& set, int channels, std::vector<std::shared_ptr<SharedImage>>& kept)
		{
			std::vector<std::shared_ptr<SharedImage>> previous = std::move(kept);
			kept.clear();
			std::int64_t bytes = 0;
			auto take = [&](const ImageDescriptor& d) {
				const auto found = std::find_if(previous.begin(), previous.end(), [&](const auto& image) { return image->descriptor() == d; });
				std::shared_ptr<SharedImage> image;
				if (found != previous.end())
				{
					image = *found;
					previous.erase(found);
				}
				else
					image = std::make_shared<SharedImage>(d);
				bytes += d.byteSize();
				if (bytes <= keptScratchBytes)
					kept.push_back(image);
				return image;
			};
			auto container = std::make_unique<SharedImageSet>();
			std::shared_ptr<SharedImage> unselected;
			for (int i = 0; i < set.size(); ++i)
			{
				const bool selected = set.selection().isSelected(i, 2);
				std::shared_ptr<SharedImage> image = selected ? nullptr : unselected;
				if (!image)
				{
					ImageDescriptor d = set.get(i)->descriptor();
					d.pixelType = PixelType::Float;
					d.channels = channels;
					d.scale = 1.0;
					d.shift = 0.0;
					image = take(d);
					image->setMatrixToWorld(set.get(i)->matrixToWorld());
				}
				if (!selected)
					unselected = image;
				container->add(image);
			}
			container->setSelection(set.selection());
			return container;
		}

		/// The input expression evaluated into float images for the selected frames of `set`, with
		/// the expression's channels (up to four; the forward pass projects each channel on its own).
		std::unique_ptr<SharedImageSet> evaluated(const ImageMath::ExprBase& input, const SharedImageSet& set, int channels,
		                                          std::vector<std::shared_ptr<SharedImage>>& kept)
		{
			auto values = selectedFramesLike(set, channels, kept);
			// Integer frames (a 16-bit phantom, raw projections) are evaluated on the GPU, where
			// their textures map stored values to values; the CPU path reads operands as float.
			const auto frames = selectedIndices(set);
			if (std::any_of(frames.begin(), frames.end(), [&](int i) { return set.get(i)->descriptor().pixelType != PixelType::Float; }))
				for (int i : selectedIndices(*values))
					textureOf(values->get(i));
			if (!input.eval(*values))
				throw std::runtime_error("The input expression could not be evaluated");
			return values;
		}

		/// Whether the input is a whole-image leaf over `set` itself whose frames the passes can
		/// read as they are (the filtered projections of a reconstruction, a volume).
		bool readsFramesAsTheyAre(const ImageMath::ExprBase& input, const SharedImageSet& set, int channels)
		{
			const ImageMath::internal::ArrayBase* leaf = nullptr;
			if (const auto* wrapped = dynamic_cast<const ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf>*>(&input))
				leaf = &wrapped->tree();
			else if (const auto* mutableLeaf = dynamic_cast<const ImageMath::internal::PolyWrapper<ImageMath::SetLeaf>*>(&input))
				leaf = &mutableLeaf->tree();
			return leaf && !leaf->isBlock() && leaf->set() == &set && holdsPlainFloats(set, channels, leaf->storedValuesFlag());
		}

	}

	void unbindImages(int units, int first)
	{
		for (int unit = first; unit < first + units; ++unit)
			glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32F);
	}

	std::vector<int> selectedIndices(const SharedImageSet& set)
	{
		std::vector<int> list;
		for (int i = 0; i < set.size(); ++i)
			if (set.selection().isSelected(i, 2))
				list.push_back(i);
		return list;
	}

	std::optional<Detector> detectorOf(const SharedImageSet& projections, Status& failure)
	{
		if (!ConeBeamMetadata::get(projections))
		{
			Log::log(Log::Error, logCategory, "Projections don't have ConeBeamMetadata");
			failure = Status::Failed;
			return std::nullopt;
		}
		failure = Status::Invalid;
		Detector d;
		const auto* properties = DetectorPropertiesDataComponent::get(projections);
		d.cylindrical = properties && properties->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
		if (!d.cylindrical)
			return d;
		const auto records = GeometryUtils::perFrameGeometry(projections);
		if (!records.empty() && records.front().imageDescriptorWorld)
			d.width = records.front().imageDescriptorWorld->descriptor.extent().x();
		if (!(d.width > 0.0) || !std::isfinite(d.width))
		{
			Log::log(Log::Error, logCategory, "Projections have no detector width for the cylindrical detector");
			return std::nullopt;
		}
		return d;
	}

	FrameConstants frameConstants(const SharedImageSet& projections, int i, const Eigen::Matrix4d& volumeToWorld, const Detector& detector)
	{
		FrameConstants c;
		const Eigen::Matrix4d worldToClip = GeometryUtils::matrixGlToImageTopLeft(projections, i);
		c.matrix = worldToClip * volumeToWorld;
		if (!c.matrix.allFinite())
			throw std::runtime_error("Frame " + std::to_string(i) + " has no usable geometry");
		c.isocentreDepth = worldToClip(3, 3) > 0.0 ? worldToClip(3, 3) : c.matrix(3, 3) > 0.0 ? c.matrix(3, 3) : 1.0;
		if (!detector.cylindrical)
			return c;
		const Eigen::Vector3d m0 = c.matrix.row(0).head<3>(), m1 = c.matrix.row(1).head<3>(), m3 = c.matrix.row(3).head<3>();
		c.principalPoint = Eigen::Vector2d(m0.dot(m3), m1.dot(m3)) / m3.dot(m3);
		const auto* properties = DetectorPropertiesDataComponent::get(projections);
		const double sdd = GeometryUtils::sourceToDetectorDistance(projections, i);
		const auto& offsets = properties->p_curvedOffsets.value();
		if (i < static_cast<int>(offsets.size()))
			c.offset = offsets[static_cast<size_t>(i)] / detector.width;
		const auto& radii = properties->p_radius.value();
		c.radius = (radii && i < static_cast<int>(radii->size()) ? (*radii)[static_cast<size_t>(i)] : sdd) / detector.width;
		c.ratio = sdd / detector.width;
		return c;
	}

	GL::Program& computeProgram(GL::ProgramCache& cache, const char* name, const std::string& defines)
	{
		std::string log;
		GL::Program* p = cache.getCompute("#version 450\n" + defines + "\n" + shaderText(name), &log);
		if (!p)
			throw std::runtime_error(std::string("Could not build ") + name + ": " + log);
		return *p;
	}

	void requireShader(const char* name) { shaderText(name); }

	Eigen::Matrix4d backprojectionConstants(const Eigen::Matrix4d& m, const ImageDescriptor& volume, const Eigen::Vector2d& pixels)
	{
		// Pixel coordinate x / w = (clip x / w + 1) * pixels / 2 - 1 / 2.
		Eigen::Matrix<double, 3, 4> rows;
		rows.row(0) = 0.5 * pixels.x() * m.row(0) + 0.5 * (pixels.x() - 1.0) * m.row(3);
		rows.row(1) = 0.5 * pixels.y() * m.row(1) + 0.5 * (pixels.y() - 1.0) * m.row(3);
		rows.row(2) = m.row(3);
		const Eigen::Matrix3d A = rows.leftCols<3>();
		const Eigen::Vector3d source = -A.inverse() * rows.col(3);
		Eigen::Matrix4d c;
		c.leftCols<3>() = rows.transpose();
		c.col(3) << source, volume.spacing.prod() * std::abs(A.determinant());
		return c;
	}

	GL::Texture& textureOf(SharedImage* frame)
	{
		// Reading an input frame may upload its CPU copy: the texture is a cache of the frame.
		GL::Texture* texture = frame ? GL::currentTexture(*frame) : nullptr;
		if (!texture)
			throw std::runtime_error("An image has no GL texture");
		return *texture;
	}

	void applyMask(GL::ProgramCache& cache, const Mask& mask, const std::string& name, SharedImage& image, int channels)
	{
		GL::Texture& texture = textureOf(&image);
		const bool volume = texture.is3D();
		const GlMask* glForm = mask.glMask();
		if (!glForm && !mask.isCompatible(&image))
			throw std::runtime_error("A mask does not fit the size of the image it belongs to");
		OwnedTexture explicitMask;
		if (!glForm)
			uploadExplicitMask(mask, texture, explicitMask);
		std::string defines = "#define TARGET_FORMAT " + std::string(imageFormat(channels)) + "\n#define CHANNELS " + std::to_string(channels) + "\n" +
		                      (volume ? "#define VOLUME\n" : "") + ImageMath::glslPreamble() + GL::storedTexelFunctions();
		if (glForm)
			defines += "#define MASK_VALUE " + name + "Value\n" + includeText(name, glForm->instanceCode(name));
		else
			defines += "#define EXPLICIT_MASK\n";
		GL::Program& p = computeProgram(cache, "GlCBCTProjectorMask.comp", defines);
		p.releaseTextureUnits();
		if (glForm)
		{
			GL::ProgramUniformSink sink(p);
			glForm->setIncludeArguments(sink, name);
		}
		p.use();
		glBindImageTexture(0, texture.id(), 0, volume ? GL_TRUE : GL_FALSE, 0, GL_READ_WRITE, texture.format().internalFormat);
		if (explicitMask.id)
			glBindImageTexture(1, explicitMask.id, 0, volume ? GL_TRUE : GL_FALSE, 0, GL_READ_ONLY, GL_R8UI);
		glDispatchCompute(static_cast<GLuint>((texture.width() + 7) / 8), static_cast<GLuint>((texture.height() + 7) / 8), static_cast<GLuint>(volume ? texture.slices() : 1));
		glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32F);
		if (explicitMask.id)
			glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8UI);
		glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
		for (int unit = 0; unit < p.reservedTextureUnits(); ++unit)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		p.releaseTextureUnits();
		image.setDirtyGl();
	}

	std::shared_ptr<const Deformation> outputDeformation(const SharedImageSet& out)
	{
		if (!out.deformation())
			return nullptr;
		InvertDeformationAlgorithm inversion(out);
		inversion.compute();
		if (inversion.status() != Algorithm::Success || !inversion.inverse())
		{
			Log::log(Log::Error, logCategory, "Unable to invert the volume deformation");
			return nullptr;
		}
		return inversion.inverse();
	}

	void setDeformationArguments(GL::Program& p, const Deformation& deformation, const std::string& name, const SharedImage* image)
	{
		// The include's arguments change no state of the deformation.
		const_cast<Deformation&>(deformation).setIncludeArguments(p, name, image);
	}

	void writeResult(SharedImageSet& result, SharedImageSet& out, const ImageMath::ExprBase* update)
	{
		bool ok = false;
		if (update)
			ok = detail::evalUpdate(*update, out, result);
		else
		{
			ImageMath::SetLeaf target(&out, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
			// The result is float whatever the output's type.
			ok = target.assign(ImageMath::Array<const SharedImageSet, float>(&result, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}));
		}
		if (!ok)
			throw std::runtime_error("The result could not be written into the output");
	}

	std::pair<int, int> reachedSlices(const std::vector<FrameConstants>& frames, const ImageDescriptor& d, const Eigen::Vector2d& fadeOff)
	{
		const double a = std::abs(fadeOff.x()) / 2, b = std::abs(fadeOff.y()) / 2;
		double zmin = INFINITY, zmax = -INFINITY;
		auto add = [&](const Eigen::Vector4d& h) {
			const double z = (h.z() / h.w()) / d.spacing.z() - 0.5 + 0.5 * d.slices;
			zmin = std::min(zmin, z);
			zmax = std::max(zmax, z);
		};
		for (const auto& f : frames)
		{
			const Eigen::Matrix4d inverse = f.matrix.inverse();
			// The source: the point every clip depth of the pixel rays meets.
			Eigen::Matrix<double, 3, 4> rows;
			rows << f.matrix.row(0), f.matrix.row(1), f.matrix.row(3);
			Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>> lu(rows);
			add(lu.kernel().col(0));
			for (double u : {-a, 1 + a})
				for (double v : {-b, 1 + b})
					add(inverse * Eigen::Vector4d(2 * u - 1, 2 * v - 1, 1, 1));
		}
		if (!std::isfinite(zmin) || !std::isfinite(zmax))
			return {0, d.slices - 1};
		return {std::clamp(static_cast<int>(std::floor(zmin)), 0, d.slices - 1), std::clamp(static_cast<int>(std::ceil(zmax)), 0, d.slices - 1)};
	}

	bool holdsPlainFloats(const SharedImageSet& set, int channels, bool storedValues)
	{
		for (int i : selectedIndices(set))
		{
			const ImageDescriptor& d = set.get(i)->descriptor();
			if (d.pixelType != PixelType::Float || d.channels != channels || (!storedValues && (d.scale != 1.0 || d.shift != 0.0)))
				return false;
		}
		return true;
	}

	const SharedImageSet& inputFrames(const ImageMath::ExprBase& input, const SharedImageSet& set, int channels, std::unique_ptr<SharedImageSet>& storage,
	                                  std::vector<std::shared_ptr<SharedImage>>& kept, bool ownCopy)
	{
		if (!ownCopy && readsFramesAsTheyAre(input, set, channels))
			return set;
		storage = evaluated(input, set, channels, kept);
		return *storage;
	}

	SharedImageSet& passTarget(SharedImageSet& out, int channels, const ImageMath::ExprBase* update, std::unique_ptr<SharedImageSet>& storage,
	                           std::vector<std::shared_ptr<SharedImage>>& kept)
	{
		if (!update && holdsPlainFloats(out, channels, false))
			return out;
		storage = selectedFramesLike(out, channels, kept);
		return *storage;
	}

	int imageUnits()
	{
		return std::min({GL::getInt(glMaxImageUnits), GL::getInt(glMaxComputeImageUniforms), GL::getInt(glMaxCombinedImageUniforms),
		                 GL::getInt(glMaxCombinedShaderOutputResources)});
	}

	void allocateArray(unsigned int& texture, Eigen::Vector3i& allocated, const Eigen::Vector3i& size, const char* what)
	{
		if (texture && allocated == size)
			return;
		glDeleteTextures(1, &texture);
		texture = 0;
		allocated = Eigen::Vector3i::Zero();
		// Errors of earlier calls are not this allocation's.
		GL::takeErrors("GlCBCTProjector");
		glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &texture);
		glTextureStorage3D(texture, 1, GL_RGBA32F, size.x(), size.y(), size.z());
		if (GL::takeErrors(what) != GL_NO_ERROR)
		{
			glDeleteTextures(1, &texture);
			texture = 0;
			const double mib = double(size.x()) * size.y() * size.z() * 16.0 / double(1 << 20);
			throw std::runtime_error(std::string("The GPU cannot hold ") + what + " (" + std::to_string(static_cast<long long>(std::ceil(mib))) + " MiB)");
		}
		allocated = size;
	}

	std::vector<SlicesSlab> forwardSlabsOf(const ImageDescriptor& d, std::int64_t limit)
	{
		const std::int64_t texels = limit / (std::int64_t(d.width + 2) * (d.height + 2) * 16);
		// The most slices whose columns fit in that many texels.
		const int deepest = int(std::clamp<std::int64_t>(4 * (texels - 2) + 3, 1, d.slices));
		const int count = (d.slices + deepest - 1) / deepest;
		const int depth = (d.slices + count - 1) / count;
		std::vector<SlicesSlab> slabs;
		for (int i = 0; i < count; ++i)
			slabs.push_back({i * depth, std::min(depth, d.slices - i * depth)});
		return slabs;
	}

	std::optional<std::pair<int, int>> rowsOfBox(const std::vector<Eigen::Matrix4d>& frames, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, int height)
	{
		double lowest = INFINITY, highest = -INFINITY;
		for (const Eigen::Matrix4d& f : frames)
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3d x(corner & 1 ? hi.x() : lo.x(), corner & 2 ? hi.y() : lo.y(), corner & 4 ? hi.z() : lo.z());
				const double w = f.col(2).head<3>().dot(x) + f(3, 2);
				if (!(w > 0.0))
					return std::nullopt;
				const double row = (f.col(1).head<3>().dot(x) + f(3, 1)) / w;
				lowest = std::min(lowest, row);
				highest = std::max(highest, row);
			}
		if (!std::isfinite(lowest) || !std::isfinite(highest))
			return std::nullopt;
		const double first = std::clamp(std::floor(lowest) - 1.0, 0.0, height - 1.0), last = std::clamp(std::floor(highest) + 2.0, 0.0, height - 1.0);
		return std::pair{static_cast<int>(first), static_cast<int>(last)};
	}

	std::optional<std::pair<int, int>> reachedRows(const std::vector<Eigen::Matrix4d>& frames, const ImageDescriptor& d, int z0, int z1, int height)
	{
		const Eigen::Vector3d half = 0.5 * (extentOf(d) - d.spacing);
		return rowsOfBox(frames, Eigen::Vector3d(-half.x(), -half.y(), sliceCentre(d, z0)), Eigen::Vector3d(half.x(), half.y(), sliceCentre(d, z1)), height);
	}

	Eigen::Matrix<double, 3, 4> voxelToPixel(const Eigen::Matrix4d& matrix, const ImageDescriptor& d, const Eigen::Vector2d& pixels)
	{
		const Eigen::Matrix<double, 3, 4> rows = backprojectionConstants(matrix, d, pixels).leftCols<3>().transpose();
		Eigen::Matrix4d toCentred = Eigen::Matrix4d::Identity();
		toCentred.diagonal().head<3>() = d.spacing;
		toCentred.col(3).head<3>() = 0.5 * d.spacing - 0.5 * extentOf(d);
		return rows * toCentred;
	}
}

namespace Kestrion::CT
{

	GlCBCTProjector::GlCBCTProjector(const SharedImageSet& volumes, const SharedImageSet& projections)
		: CBCTProjector(&volumes, &projections)
		, m_forwardCache(std::make_unique<GL::ProgramCache>())
		, m_backwardCache(std::make_unique<GL::ProgramCache>())
		, m_maskCache(std::make_unique<GL::ProgramCache>())
	{
	}

	GlCBCTProjector::~GlCBCTProjector()
	{
		if (m_columns)
			glDeleteTextures(1, &m_columns);
		if (m_columnsPair)
			glDeleteTextures(1, &m_columnsPair);
		if (m_blocks)
			glDeleteTextures(1, &m_blocks);
	}

	void GlCBCTProjector::releaseBackprojectionStorage() const
	{
		if (m_blocks)
			glDeleteTextures(1, &m_blocks);
		m_blocks = 0;
		m_blocksLayers = 0;
		m_blocksSize = Eigen::Vector2i::Zero();
		m_scratch[2].clear();
		m_scratch[3].clear();
	}

	std::unique_ptr<LinearOperator> GlCBCTProjector::clone() const
	{
		auto copy = std::make_unique<GlCBCTProjector>(domainRef(), rangeRef());
		Properties p;
		configuration(&p);
		copy->configure(&p);
		return copy;
	}

	bool GlCBCTProjector::WaitRule::waitAfterPass()
	{
		if (m_passes++ == 0)
			return true;
		if (m_sinceWait * m_passTime > m_limit)
		{
			m_sinceWait = 0;
			return true;
		}
		++m_sinceWait;
		return false;
	}

	int GlCBCTProjector::framesPerPass(int n, int includeUnits)
	{
		using namespace GlCBCTPasses;
		const int reserved = 2 + std::max(0, includeUnits);
		const int combined = GL::getInt(glMaxCombinedTextureImageUnits);
		const int fragment = GL::getInt(glMaxTextureImageUnits);
		const int compute = GL::getInt(glMaxComputeTextureImageUnits);
		const int units = std::min({combined, fragment, compute}) - reserved;
		if (units < 1)
			throw std::runtime_error("The includes of a backprojection pass need more texture units than there are");
		// The image units also bound a pass: its regrouped frames take that many layers of memory.
		const int images = imageUnits() - 2;
		return std::max(1, std::min({n, units, images}));
	}

	std::optional<int> GlCBCTProjector::backprojectionPassFrames() const
	{
		try
		{
			return framesPerPass(std::numeric_limits<int>::max());
		}
		catch (const std::runtime_error&)
		{
			return std::nullopt;
		}
	}

	bool GlCBCTProjector::backprojectsOnProcessor(const SharedImageSet& in, const SharedImageSet& out) const
	{
		using namespace GlCBCTPasses;
		// As the backprojection decides, bar the frames, which a caller passes as floats. A mask
		// on the volume is applied through the driver.
		if (!m_onProcessor || !GL::rendersInSoftware() || inputDeformation(in) || outputDeformation(out) || !ConeBeamMetadata::get(in))
			return false;
		for (int k : selectedIndices(out))
			if (usableMask(out, k, p_useMaskOutputApplyAdjoint.value()))
				return false;
		const auto* properties = DetectorPropertiesDataComponent::get(in);
		return !(properties && properties->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL);
	}
}

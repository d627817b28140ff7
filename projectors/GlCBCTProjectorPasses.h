#pragma once
// What the GL cone-beam projector's two directions share (projectors/GlCBCTProjectorForward.cpp,
// projectors/GlCBCTProjectorBackward.cpp): the frames' constants seen from a volume image, the
// detector, masks, deformations, scratch images, the slices and rows a pass reaches, and the
// processor's loops that stand in for the passes under a software driver, slab by slab
// (projectors/ProcessorForwardProjectionSlabs.cpp, projectors/ProcessorBackprojectionSlabs.cpp).
// Not for use beyond those files.
#include "host/lib/SharedImageSet.h"
#include "projectors/GlCBCTProjector.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion::GL
{
	class Program;
	class ProgramCache;
	class Texture;
}

namespace Kestrion::CT
{
	class SlabExpression;
}

namespace Kestrion::CT::GlCBCTPasses
{
	constexpr const char* logCategory = "CT.GlCBCTProjector";
	/// Ends the passes of a projection whose caller cancelled it.
	struct PassesCancelled
	{
	};

	/// Unbinds image units [first, first + units).
	void unbindImages(int units, int first = 0);

	std::vector<int> selectedIndices(const SharedImageSet& set);

	/// What the passes need of the detector beyond the frame matrices.
	struct Detector
	{
		bool cylindrical = false;
		double width = 0.0; ///< mm; the unit of the cylinder quantities
	};

	/// Nullopt, with the status to return (logged), for a set without cone-beam metadata or a
	/// cylindrical detector without a usable width.
	std::optional<Detector> detectorOf(const SharedImageSet& projections, Status& failure);

	/// Per-frame constants of frame i seen from a volume image with image-to-world matrix V.
	struct FrameConstants
	{
		Eigen::Matrix4d matrix;
		Eigen::Vector2d offset = Eigen::Vector2d::Zero();
		double radius = 0.0;
		double ratio = 0.0;
		Eigen::Vector2d principalPoint = Eigen::Vector2d::Zero();
		/// The clip w (h.z) of the world's origin, the scan's isocentre; where that lies behind
		/// the source, the volume image's centre's.
		double isocentreDepth = 1.0;
	};

	FrameConstants frameConstants(const SharedImageSet& projections, int i, const Eigen::Matrix4d& volumeToWorld, const Detector& detector);

	GL::Program& computeProgram(GL::ProgramCache& cache, const char* name, const std::string& defines);
	/// Throws, as computeProgram does, when the plug-in lacks the shader `name`, without building it.
	void requireShader(const char* name);

	/// What the backprojection needs of one frame: the rows of the projective voxel-to-pixel
	/// matrix (rows 0, 1 and 3 of the voxel-to-clip matrix m taken to pixel coordinates, the
	/// first pixel's centre at 0), the source position and the ray-density scale (voxel volume
	/// times the determinant of the projective part), as the columns of one matrix.
	Eigen::Matrix4d backprojectionConstants(const Eigen::Matrix4d& m, const ImageDescriptor& volume, const Eigen::Vector2d& pixels);

	/// The image format of a float frame of `channels` channels (three live in four).
	inline const char* imageFormat(int channels) { return channels == 1 ? "r32f" : (channels == 2 ? "rg32f" : "rgba32f"); }

	inline Eigen::Vector3d extentOf(const ImageDescriptor& d) { return d.extent(); }

	/// The mask of frame i of `set` (-1: the set's) when the switch lets it take part; whatever
	/// its kind, applyMask applies it or refuses it.
	inline std::shared_ptr<const Mask> usableMask(const SharedImageSet& set, int i, bool on) { return on ? set.mask(i) : nullptr; }

	/// Code that enters a pass's program ahead of its shader: a define announcing the include
	/// instance and the instance's code.
	inline std::string includeText(const std::string& name, const std::string& code) { return "#define KESTRION_INCLUDE_" + name + " 1\n" + code; }

	/// The deformation a pass reads its input through (the input set's), null when it has none.
	inline std::shared_ptr<const Deformation> inputDeformation(const SharedImageSet& in) { return in.deformation(); }

	GL::Texture& textureOf(SharedImage* frame);

	/// Sets to zero the texels of a float image that the mask leaves out, asked with each
	/// texel's own values: through the mask's GL form (include instance `name`) where it has
	/// one, else through the mask asked on the CPU for every position (cropping boxes, masks
	/// given pixel by pixel). A mask that can be neither, or does not fit the image, is refused
	/// with an exception: ignored, it would let the pass read or write what it excludes.
	void applyMask(GL::ProgramCache& cache, const Mask& mask, const std::string& name, SharedImage& image, int channels);

	/// The inverse of the output set's deformation, which a pass writes its output through;
	/// null when the set has none or it cannot be inverted (logged, and the pass goes on
	/// without it).
	std::shared_ptr<const Deformation> outputDeformation(const SharedImageSet& out);

	/// Sets a deformation include's arguments for the image it applies to; its samplers (if any)
	/// take the units reserved after the pass's own.
	void setDeformationArguments(GL::Program& p, const Deformation& deformation, const std::string& name, const SharedImage* image);

	/// The output receives the result, or the caller's update of it.
	void writeResult(SharedImageSet& result, SharedImageSet& out, const ImageMath::ExprBase* update);

	/// Voxel slices [first, last] of a volume image that the rays of the frames can reach: the
	/// box around each source and the detector corners (widened by half the fade-off), clamped
	/// to the image and rounded outwards so that a partly reached slice is rendered.
	std::pair<int, int> reachedSlices(const std::vector<FrameConstants>& frames, const ImageDescriptor& d, const Eigen::Vector2d& fadeOff);

	/// True when every selected frame of `set` is a float image of `channels` channels whose
	/// stored values are its values (or are read as stored), so that the passes can sample its
	/// texture in place of an evaluated copy.
	bool holdsPlainFloats(const SharedImageSet& set, int channels, bool storedValues);

	/// The frames the passes read: the input's own frames when it is such a leaf (and the
	/// caller need not change them), else the input evaluated (kept alive in `storage`).
	const SharedImageSet& inputFrames(const ImageMath::ExprBase& input, const SharedImageSet& set, int channels, std::unique_ptr<SharedImageSet>& storage,
	                                  std::vector<std::shared_ptr<SharedImage>>& kept, bool ownCopy = false);

	/// Where the passes write: the output itself when it takes the plain result as float
	/// images of the passes' channels, else scratch images (kept in `storage`) that reach the
	/// output through writeResult.
	SharedImageSet& passTarget(SharedImageSet& out, int channels, const ImageMath::ExprBase* update, std::unique_ptr<SharedImageSet>& storage,
	                           std::vector<std::shared_ptr<SharedImage>>& kept);

	/// Image units that a compute shader can use at once.
	int imageUnits();

	/// An RGBA32F array texture of `size` texels in `texture`, made anew only where it has
	/// another size; throws where the driver cannot hold it (a software driver refuses any
	/// image of 2 GiB or more), rather than letting the passes read an image without storage.
	void allocateArray(unsigned int& texture, Eigen::Vector3i& allocated, const Eigen::Vector3i& size, const char* what);

	/// Slices [first, first + count) of a volume, regrouped and projected together.
	struct SlicesSlab
	{
		int first, count;
	};

	/// The forward pass's slabs of a volume of `d`'s size: one of every slice where its
	/// regrouped copy (columnTexels(slices) texels of four floats for each of its columns, with a
	/// ring of columns around them) stays below `limit` bytes, otherwise the fewest slabs whose
	/// copies each stay below it, all as deep as the first but the last (a thin last slab would
	/// cost a pass for little), and slabs of one slice at the least.
	std::vector<SlicesSlab> forwardSlabsOf(const ImageDescriptor& d, std::int64_t limit);

	/// The detector rows (of `height`) whose pixels see points of the box [lo, hi] (a volume's own
	/// coordinates, mm) in frames with these backprojection constants, nullopt where a corner
	/// of the box lies at or behind a source. A projective map takes the box into the hull of
	/// its corners' images. A lookup reads rows floor(row) and floor(row) + 1; a row more on
	/// either side covers the shader's single-precision rounding.
	std::optional<std::pair<int, int>> rowsOfBox(const std::vector<Eigen::Matrix4d>& frames, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, int height);

	/// The z coordinate (mm, the volume's own coordinates) of slice z's voxel centres.
	inline double sliceCentre(const ImageDescriptor& d, double z) { return (z + 0.5) * d.spacing.z() - 0.5 * extentOf(d).z(); }

	/// The detector rows (of `height`) that the bilinear lookups of the voxels in slices [z0, z1]
	/// reach in frames with these backprojection constants, nullopt where a corner of those
	/// slices lies at or behind a source (the slices' box has its corners at the outermost
	/// voxel centres).
	std::optional<std::pair<int, int>> reachedRows(const std::vector<Eigen::Matrix4d>& frames, const ImageDescriptor& d, int z0, int z1, int height);

	/// A frame's matrix from voxel indices of a volume (or slab) of `d` to pixel coordinates.
	Eigen::Matrix<double, 3, 4> voxelToPixel(const Eigen::Matrix4d& matrix, const ImageDescriptor& d, const Eigen::Vector2d& pixels);

	/// What the processor's backprojection of a call needs besides the volume image.
	struct ProcessorCall
	{
		const SharedImageSet& in;
		const std::vector<int>& frames;
		const Detector& detector;
		Eigen::Vector2d pixels;
		int perPass;
		/// The plain number backprojected, or the frames of `projections` (two channels with
		/// `ratio`: the first over the second, zero where the second is zero).
		std::optional<double> constant;
		const SharedImageSet* projections;
		bool ratio;
		bool localise, nearest;
		/// Whether the values (without sums) or the constant's sums are weighed by the ray density
		/// at the isocentre's depth (CBCTProjector::setIsocentreDensity).
		bool valuesAtIsocentre, sumsAtIsocentre;
		Eigen::Vector2d fadeOff;
		std::function<bool()> cancelled;
		/// The volume is read and written a slab of slices of about this size at a time, and the
		/// frames' bands for a slab are read up to four times that at a time.
		std::int64_t slabBytes;
	};

	/// The backprojection of one volume image on the processor: `target` gets the sums (or,
	/// with `accumulate` = s, its values plus s times them, divided voxel by voxel by
	/// `divisor`'s where given, zero where that is zero), `sums` the constant 1's added.
	/// The frames are taken in the passes' groups of `perPass`, whose reach the localisation
	/// bounds as in the passes; their number is returned.
	int backprojectOnProcessor(const ProcessorCall& call, const Eigen::Matrix4d& volumeToWorld, SharedImage& target, std::optional<double> accumulate,
	                           SharedImage* sums, const SharedImage* divisor);

	/// What the processor's forward projection of a call needs besides the volumes.
	struct ProcessorForwardCall
	{
		const SharedImageSet& volumes;
		const SharedImageSet& in;
		const std::vector<int>& inputs;
		SharedImageSet& out;
		SharedImageSet& result;
		const std::vector<int>& frames;
		const Detector& detector;
		Eigen::Vector2i pixels;
		/// Floats per pixel of the result; with `constant` the second is that number on the box.
		int channels;
		std::optional<float> constant;
		bool nearest;
		/// Whether the result's frames hold values to add to (else they start from zero).
		bool accumulate;
		std::int64_t slabbedFrom;
		std::function<bool()> cancelled;
		/// The input, evaluated here a few slices at a time in place of `volumes`' voxels.
		const SlabExpression* slabs = nullptr;
	};

	/// The forward projection on the processor: every volume image, a slab of slices at a
	/// time, is regrouped along z into `lines` from its CPU copy (downloaded first where the
	/// GPU copy is newer), and the frames, a group at a time, are summed into in their CPU
	/// copies, which then become the current ones: where the next reader is the processor
	/// too (a solver's backprojection), nothing goes through the driver. False where a
	/// cancellation stopped it.
	bool projectOnProcessor(const ProcessorForwardCall& call, detail::ForwardLines& lines);
}

#pragma once
// The legacy description of a cone-beam acquisition on a circular trajectory: distances, detector
// size and placement, volume pose and swept angles, plus optional per-frame data (stored OpenGL
// projection and model matrices, explicit angles, offsets, geometry-file records, per-frame
// iso-matrices and the corrections of ConeBeamFramePars).
//
// The state is held in plain public members that other code reads and writes directly; nothing is
// signalled when they change. Lengths are millimetres, angles degrees, matrices 4x4 doubles acting
// on column vectors. Every matrix is recomputed from the members on each call.
#include "data/ConeBeamFramePars.h"
#include "data/ConeBeamParameters.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <iosfwd>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	/// The global parameters (numPars, parName, par and the seventeen members) are those of the
	/// ConeBeamParameters block.
	class ConeBeamGeometry : public Configurable, public ConeBeamParameters
	{
	public:
		using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

		/// Layouts of the matrix files (values are stored as int).
		enum MatrixSerializationFormat : int
		{
			OpenCV3x4 = 0,      ///< "P_CV.txt": 3x4 pixel-index camera of every frame
			OpenGL4x4 = 1,      ///< "P_GL.txt": OpenGL projection times model matrix of every frame
			IsoMatrices4x4 = 2, ///< "IsoMatrices.txt": volume pose of every frame
			IniFormat = 3,      ///< tracker INI file (".dat"), one frame; load only
			AllFormats = 4      ///< the three text files at once; save only
		};

		ConeBeamGeometry() = default;
		ConeBeamGeometry(const ConeBeamGeometry&) = default;
		ConeBeamGeometry& operator=(const ConeBeamGeometry&) = default;
		~ConeBeamGeometry() override = default;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		Eigen::Vector3d isoOffset() const { return {reconOffsetX, reconOffsetY, reconOffsetZ}; }
		void setIsoOffset(const Eigen::Vector3d& v);

		// --- frame matrices
		/// Model matrix of frame i of n.
		Eigen::Matrix4d modelMatrix(int i, int n) const;
		/// OpenGL projection times model matrix of frame i: world mm to clip coordinates.
		Eigen::Matrix4d matrix(int i, int n) const;
		/// matrix(i, n) with row 1 negated (image y pointing down).
		Eigen::Matrix4d matrixWorldToNormalizedImage(int i, int n) const;
		/// The global iso-matrix: the pose of the reconstruction volume.
		Eigen::Matrix4d isoMatrix() const;
		/// Sets the iso offset and the three iso angles so that isoMatrix() reproduces the rigid m.
		void setIsoMatrix(const Eigen::Matrix4d& m);
		/// Normalised detector position of the foot of the perpendicular from the source.
		Eigen::Vector2d perpSourceProjectionToDetector() const;
		/// The frame that sees frame i's view again in a three-part acquisition, or -1.
		int redundantFrame(int i) const;

		// --- matrix files
		/// Writes the frames' matrices into `folder` (created when missing). The file is written
		/// through a temporary file and a rename, so a failed save leaves any existing file as it
		/// was. Returns false, with an error in the log, when nothing could be written.
		bool saveMatrices(const std::string& folder, int frameCount, int width, int height, const std::string& fileName, MatrixSerializationFormat format) const;
		/// Reads a matrix file (or one frame of a tracker INI file) into the geometry. The file is
		/// read and checked completely before anything changes: a failed load leaves the geometry
		/// as it was.
		bool loadMatrices(const std::string& path, int width, int height, MatrixSerializationFormat format);
		/// The projection part of loadMatrices on matrices already read: fits the circular
		/// trajectory to the 3x4 pixel-space cameras (one per frame, width x height images) and
		/// stores each frame's OpenGL projection and model matrix; with `openGl` (one per camera)
		/// the stored pair reproduces those matrices exactly. False, with the geometry unchanged,
		/// when the cameras do not describe a circular scan.
		bool setFrameCameras(const std::vector<Eigen::Matrix<double, 3, 4>>& cameras, const MatrixList& openGl, int width, int height);

		// --- motion between representations
		/// Turns stored model matrices into the parametric trajectory plus one key-frame iso-matrix
		/// per frame, then switches the stored matrices off.
		void matricesToMotion();
		/// A transform in the detector-relative frame of frame i as the equivalent iso transform.
		Eigen::Matrix4d relativeDetectorToIso(int frame, int frameCount, const Eigen::Matrix4d& m) const;
		/// The inverse of relativeDetectorToIso for the same frame.
		Eigen::Matrix4d isoToRelativeDetector(int frame, int frameCount, const Eigen::Matrix4d& m) const;

		MatrixList projectionMatrices;
		MatrixList modelMatrices;
		MatrixList frameIsoMatrices;
		bool useMatrices = true;
		/// Raw-folder geometry records, 9 values per frame; only position 5 (tilt shift) is used.
		std::vector<double> geometryRecords;
		std::vector<double> angles;
		std::vector<Eigen::Vector3d> offsets;
		Eigen::Vector3d isoMatRotCtr = Eigen::Vector3d::Zero();
		ConeBeamFramePars framePars;
		bool useFramePars = true;
		bool useFanBeam = false;

	private:
		double verticalWindowShift(int i) const;
		double sourceSideShift() const;
		double frameAngle(int i, int n) const;
		/// The near plane of the frame frustum: it touches the sphere around the reconstruction cube
		/// (edge reconSize, or a quarter of the source-detector distance when that is 0) at the iso-centre.
		double nearPlane() const;
		/// The parametric model matrix of frame i, without corrections and iso-matrices.
		Eigen::Matrix4d parametricModelMatrix(int i, int n) const;
		/// The model matrix before the per-frame and global iso-matrices (stored or parametric).
		Eigen::Matrix4d baseModelMatrix(int i, int n) const;
		/// The iso part of frame i's model matrix: frameIsoMatrices[i] (when present) times isoMatrix().
		Eigen::Matrix4d frameIsoPart(int i) const;
		/// The translation the parametric projection applies after the model matrix.
		Eigen::Matrix4d projectionShift(int i) const;

		// Matrix-file loading into this geometry; callers run them on a copy and keep it only on
		// success.
		bool applyProjectionFile(std::istream& in, int width, int height, bool openGl);
		bool applyCameras(const std::vector<Eigen::Matrix<double, 3, 4>>& cameras, const MatrixList& openGl, int width, int height);
		bool applyIsoMatrixFile(std::istream& in);
		bool applyTrackerFile(const std::string& path, int width, int height);
	};
}

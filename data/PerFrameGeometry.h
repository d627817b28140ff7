#pragma once
// The single door to the geometry of frame i of a projection set, whichever representation the
// set's ConeBeamMetadata uses: the legacy ConeBeamGeometry, or the frames' "CT.Source" and
// "CT.Detector" components. Records and matrices follow the conventions of
// FullGeometryRepresentation.
//
// A frame whose geometry cannot be read (no metadata, a missing component, an index outside the
// set) gives an error in the log and an error result: an empty record list, an empty optional or
// a matrix of NaN. Record lists are never shorter than the set without being empty, so callers
// that index them by frame cannot pick another frame's geometry.
#include "data/FullGeometryRepresentation.h"

#include <Eigen/Core>

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;
}

namespace Kestrion::CT::GeometryUtils
{
	using RecordList = std::vector<FullGeometryRepresentation>;

	/// One record per frame; empty (with an error) when any frame's geometry cannot be read.
	RecordList perFrameGeometry(const SharedImageSet& set);
	/// The record of frame i in either representation.
	std::optional<FullGeometryRepresentation> frameGeometry(const SharedImageSet& set, int i);
	/// n records of the legacy geometry, record i with index and range (i, n) and a 1 x 1 pixel
	/// detector of the legacy detector size.
	RecordList convertConeBeamGeometryToPerFrameGeometry(const ConeBeamGeometry& geometry, int n);

	/// Writes a record into frame i: spacing and placement of the image (when the record has a
	/// world descriptor), then source, matrix and index and range, each announced only when it changed.
	void applyFullGeometryRepresentation(SharedImageSet& set, const FullGeometryRepresentation& record, int i);
	/// Record i into frame i for every frame; a list of another length is refused with an error.
	void applyFullGeometryRepresentation(SharedImageSet& set, const RecordList& records);
	/// Frame i gets the index and range (i, n); frames without "CT.Detector" get one.
	void resetPersistentIndexAndRange(SharedImageSet& set);
	/// Whether every frame carries a "CT.Detector" with 0 <= index < range.
	bool hasPersistentIndices(const SharedImageSet& set);

	/// Source-to-detector distance of frame i (mm); NaN when it cannot be read.
	double sourceToDetectorDistance(const SharedImageSet& set, int i);

	// Record operations of frame i. Legacy sets answer the two OpenGL forms from the legacy
	// matrix directly.
	Eigen::Matrix4d matrixGlToImage(const SharedImageSet& set, int i);
	Eigen::Matrix4d matrixGlToImageTopLeft(const SharedImageSet& set, int i);
	Eigen::Matrix4d matrixFromWorldToImage(const SharedImageSet& set, int i);
	Eigen::Matrix4d matrixFromImageToWorld(const SharedImageSet& set, int i);
	Matrix34d matrixOpenCVToPixel(const SharedImageSet& set, int i);
	Matrix34d matrixOpenCVToImage(const SharedImageSet& set, int i);
	OpenCVComponents matrixComponentsOpenCVToPixel(const SharedImageSet& set, int i);
	OpenCVComponents matrixComponentsOpenCVToImage(const SharedImageSet& set, int i);
	OpenGLComponents matrixComponentsGl(const SharedImageSet& set, int i);
	/// Source position in world coordinates (from the components alone); NaN when unreadable.
	Eigen::Vector3d sourcePositionWorld(const SharedImageSet& set, int i);
}

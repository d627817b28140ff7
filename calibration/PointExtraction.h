#pragma once
// Bead detection and tracking for the phantom calibration: finds the beads of every projection,
// links the detections of one bead through the frames into a track, and edits tracks (joins, short
// track removal, geometric ordering, completion from fitted conics). Static functions without state;
// every call works on its arguments only, so calls on distinct data may run concurrently.
//
// Messages go to the category "CT.Calibration.PointExtraction".
#include "calibration/CalibrationPointInfo.h"

#include <Eigen/Core>

#include <utility>
#include <vector>

namespace Kestrion
{
	class MemImage;
	class Mask;
}

namespace Kestrion::CT
{
	class PointExtraction
	{
	public:
		using PointInfo = CalibrationPointInfo;
		using PointList = std::vector<PointInfo>;
		using PointLists = CalibrationPointLists;
		/// Per track id, its (position, frame) pairs.
		using TrackPaths = std::vector<std::vector<std::pair<Eigen::Vector2d, int>>>;

		static constexpr const char* logCategory = "CT.Calibration.PointExtraction";

		// ---- Detection -------------------------------------------------------------------------

		/// Detects the dark round beads of one projection and appends them to `points` (pixel
		/// coordinates, size = radius). The whole list, entries from before the call included, is
		/// then numbered (entry i of n gets track n - 1 - i) and overlapping pairs are removed.
		/// Returns the list's length. A null image appends nothing. Pixel loops run as OpenMP loops.
		static int extractPoints(const MemImage* image, PointList& points, double minDiameter, double maxDiameter, double gradientThreshold,
			double isoThreshold, double pointContrast, bool useCorrectedImage, bool contrastEnhancement, const Mask* mask);

		/// The checks of one found circle against the projection: border (warning), ring contrast
		/// (warning; off for `pointContrast` <= 0) and radius range [rMin, rMax] (silent), in this
		/// order. True when the circle is kept.
		static bool acceptCircle(const MemImage& image, const Eigen::Vector2d& centre, double radius, double rMin, double rMax, double pointContrast);

		/// Numbers the list from its end: entry i of n gets track n - 1 - i.
		static void numberPoints(PointList& points);

		/// Removes both entries of every pair whose centres lie closer than either radius, with one
		/// warning per pair; the others keep their order and tracks. Returns the remaining length.
		static int removeOverlappingPoints(PointList& points);

		/// Removes detections larger than `radThreshold` times the mean size of their track over a
		/// circular window of 21 frames (all frames when there are at most 20).
		static void removeBigPoints(PointLists& points, double radThreshold);

		/// Whether the tracks `firstIds` and `secondIds` together outline a convex hexagon (first,
		/// middle and last position of each selection). False when a selection yields no position.
		static bool isConvex(const std::vector<int>& firstIds, const std::vector<int>& secondIds, const TrackPaths& pointLists);

		// ---- Tracking --------------------------------------------------------------------------

		/// Links the detections into tracks in place; returns the number of tracks and, per frame,
		/// the detections taken out of the frames. `closedArc`: the frames go round a full turn, so
		/// the join may continue a track from the last frame into frame 0.
		static std::pair<int, PointLists> trackPoints(PointLists& points, double matchingThreshold, bool removeIncompleteAtEnd, int minTrackLength,
			int pointTolerance, bool linkConsecutiveFrames, bool joinBrokenTracks, bool sortAtEnd, bool buildTracksWithGaps, bool checkConvexity,
			bool closedArc = true);

		// ---- Track editing ---------------------------------------------------------------------
		// Detections that come in with a negative track belong to no track: they are removed (into
		// the removed lists where there are any) with a warning.

		/// Removes tracks with fewer detections than min(frames, minTrackLength) and renumbers the
		/// others compactly. `removedPoints`, when given, must hold one list per frame and receives
		/// the removed detections with their old ids. Returns the number of tracks kept.
		static int removeIncompleteTracks(PointLists& points, int minTrackLength, PointLists* removedPoints = nullptr);

		/// Gives every detection of a group's later ids the group's first id (groups in order), then
		/// renumbers compactly. Returns the number of tracks.
		static int joinTracks(PointLists& points, const std::vector<std::vector<int>>& groups);

		/// Renumbers the tracks by their mean row (descending or ascending); with `circular`, tracks
		/// whose means lie within 50 pixels of each other are ordered by the angle of their first
		/// detection about their mean. The comparison need not be transitive; the sort stays safe.
		static void sortTracks(PointLists& points, bool descending, bool circular);

		/// Fits a conic to every track that is not flat, optionally re-adds deleted detections that
		/// lie on a conic, and appends frames of points mirrored through the conics' centres.
		static void addPointsOnEllipsoid(PointLists& points, const PointLists& deletedPoints, bool addDeletedPoints, bool addMirrorPoints,
			bool removeDuplicateMirrors, float deletedPointsMaxDist, float duplicatePointsMaxDist);

		/// Takes the detections with a negative track out of the frames (into `removedPoints`, when
		/// given) and warns once when there were any. Returns how many were taken out.
		static int removePointsWithoutTrack(PointLists& points, PointLists* removedPoints);
	};
}

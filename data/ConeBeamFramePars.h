#pragma once
// Per-frame corrections on top of the legacy cone-beam geometry: a detector pose correction per
// frame (six Euler pose values, see host/lib/Pose.h), motion flags, and iso-matrices (the pose of
// the volume) at key frames, each in force from its key frame up to the next larger one.
//
// This is the part of the record that the geometry itself drives (its model matrix, its matrix
// files and its motion conversion); affine values, split angles, tracking sequences, motion-free
// blocks and the record's own files extend it.
#include <Eigen/Core>
#include <Eigen/StdVector>

#include <vector>

namespace Kestrion::CT
{
	class ConeBeamFramePars
	{
	public:
		using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

		/// Frames with detector values: the number of stored pose values divided by 6.
		int frameCount() const { return int(m_detPars.size() / 6); }
		/// Makes the detector values exactly 6n values (new ones 0).
		void resize(int n);

		// --- motion flags
		void setMotionTag(int frame, bool on);
		bool hasMotion(int frame) const;
		bool hasAnyMotion() const;
		std::vector<int> motionFrames() const;

		// --- detector corrections
		/// Writes the six Euler pose values of m to the frame, growing the record when needed.
		void setDetMatrix(int frame, const Eigen::Matrix4d& m);
		/// The frame's detector correction; the identity for frames without values.
		Eigen::Matrix4d detMatrix(int frame) const;

		// --- iso-matrices
		/// The stored iso-matrix in force at the frame: that of the largest key frame <= frame
		/// (the first in list order among equal keys), the identity when there is none.
		Eigen::Matrix4d isoMat(int frame) const;
		/// The effective iso-matrix of the frame; the identity for frame < 0.
		Eigen::Matrix4d isoMatrix(int frame) const;
		/// Replaces the iso-matrix of an existing key frame (by old * m with `compose`) or appends
		/// a new key frame; a given step goes along with it.
		void addIsoMatrix(int frame, const Eigen::Matrix4d& m, bool compose, const Eigen::Matrix4d* step = nullptr);
		/// Key frames and their iso-matrices, in list order.
		const std::vector<int>& isoFrames() const { return m_isoFrames; }
		const MatrixList& isoMatrices() const { return m_isoMatrices; }

		/// Empties the key frames, iso-matrices, steps, blocks and the reference zone.
		void clearIso();
		/// Zeroes every detector value (keeping the count), toggles the motion flags (drops them
		/// when present, else flags every frame and logs "Marked all frames."), then clearIso().
		void clear();

	private:
		std::vector<bool> m_motionTags;
		std::vector<double> m_detPars;
		std::vector<int> m_isoFrames;
		MatrixList m_isoMatrices;
		MatrixList m_isoSteps;
		std::vector<int> m_isoReferenceZone;
		std::vector<int> m_isoBlocks;
	};
}

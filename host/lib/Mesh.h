#pragma once
// A triangle surface mesh in world millimetres: shared vertices and triangles of three vertex
// indices. Triangles are wound counter-clockwise when seen from outside, so that the face normal
// (v1 - v0) x (v2 - v0) points out of a closed mesh; renderers that tell entering from leaving
// surfaces rely on that orientation.
//
// As host data a mesh has a name, a placement matrix (identity unless set) and axis-aligned
// bounds of its vertices.
#include "host/lib/Data.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace Kestrion
{
	class Mesh : public Data
	{
	public:
		Mesh() = default;
		Mesh(const Mesh& other) = default;

		Kind kind() const override { return Kind::Mesh; }
		Eigen::Matrix4d matrixToWorld() const override { return m_matrix; }
		void setMatrixToWorld(const Eigen::Matrix4d& matrix) override { m_matrix = matrix; }
		/// The placement matrix (matrixToWorld).
		Eigen::Matrix4d matrix() const { return m_matrix; }
		/// Smallest box holding every vertex (mesh coordinates, mm); empty for a mesh without vertices.
		Eigen::AlignedBox3d bounds() const;
		/// True when every edge belongs to exactly two triangles that run along it in opposite
		/// directions (a closed, consistently wound surface); false for a mesh without triangles.
		bool isManifold() const;

		/// Appends a vertex; returns its index.
		int addVertex(const Eigen::Vector3d& position);
		/// Appends a triangle of three existing vertex indices; false (nothing added) otherwise.
		bool addTriangle(int a, int b, int c);

		int numVertices() const { return static_cast<int>(m_vertices.size()); }
		int numTriangles() const { return static_cast<int>(m_triangles.size()); }
		const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
		const std::vector<Eigen::Vector3i>& triangles() const { return m_triangles; }
		/// Corner k (0 to 2) of triangle t.
		const Eigen::Vector3d& corner(int t, int k) const { return m_vertices[static_cast<size_t>(m_triangles[static_cast<size_t>(t)][k])]; }

		/// Unit normal of triangle t from its winding; zero for a degenerate triangle.
		Eigen::Vector3d faceNormal(int t) const;
		/// Per-vertex unit normals: the area-weighted mean of the adjacent face normals.
		std::vector<Eigen::Vector3d> vertexNormals() const;

		/// Moves every vertex by the 4 x 4 matrix (points, w = 1).
		void transform(const Eigen::Matrix4d& matrix);

		/// A closed sphere: an icosahedron subdivided `subdivisions` times with every vertex pushed
		/// onto the sphere (20 * 4^subdivisions triangles, wound outwards).
		static Mesh icosphere(const Eigen::Vector3d& centre, double radius, int subdivisions);

	private:
		std::vector<Eigen::Vector3d> m_vertices;
		std::vector<Eigen::Vector3i> m_triangles;
		Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	};
}

import "./base.css";
import { showProduct } from "./product";

showProduct(document.getElementById("app")!);
